// The contract of CoreProcess on every system, against the demo core
// (QUORVEX_DEMO_CORE names the built program): the argument arrives as exactly
// one argument, standard error ends once the core is ended, a start that the
// system refuses says why, and ending a core that has ended changes nothing.
// Where the systems differ, the expectation says so next to the case; what only
// one system has is tested in posix_core_process_test.cpp and
// win32_core_process_test.cpp. The core's standard error is read through
// CoreOutput, as the capture reads it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#ifdef _WIN32
#include <stdlib.h>
#include <winerror.h>
#else
#include <sys/wait.h>

#include <cerrno>
#endif

#include "platform/core_output.hpp"
#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "platform/os_error.hpp"
#include "support/core_process_fixture.hpp"
#include "support/temp_directory.hpp"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

using quorvex::testing::TempDirectory;

// Whether CoreProcess forgets the number of a core that it has ended. Linux
// reaps the child, and the number may name another process at once; a Windows
// process id stays the core's while its handle is held.
#ifdef _WIN32
constexpr bool kForgetsTheIdOfAnEndedCore = false;
#else
constexpr bool kForgetsTheIdOfAnEndedCore = true;
#endif

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    ASSERT_EQ(_putenv_s(name, value.c_str()), 0);  // an empty value removes it
#else
    if (value.empty()) {
        ASSERT_EQ(::unsetenv(name), 0);
    } else {
        ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
    }
#endif
}

// The JSON text of `text` as the demo core's record writes it.
std::string json_string(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') json.push_back('\\');
        if (c == '\t') {
            json += "\\u0009";
        } else {
            json.push_back(c);
        }
    }
    return json + "\"";
}

// What the demo core's "argv" command writes of its one argument.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            encoded.push_back(c);
        } else {
            encoded += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        }
    }
    return encoded;
}

// A core's standard error read through CoreOutput on a runtime of the test's
// own, one read at a time.
class OutputReader {
public:
    explicit OutputReader(NativeHandle& pipe) : output_(runtime_) {
        auto opened = output_.open(std::move(pipe));
        EXPECT_TRUE(opened) << describe(opened.error());
        ended_ = !opened;
    }

    // Until `marker` has arrived or the output has ended.
    std::string read_until(std::string_view marker) {
        std::string text;
        while (!ended_ && (marker.empty() || text.find(marker) == std::string::npos)) {
            boost::system::error_code failure;
            std::size_t count = 0;
            output_.async_read_some(boost::asio::buffer(buffer_),
                                    [&](const boost::system::error_code& error, std::size_t read) {
                                        failure = error;
                                        count = read;
                                    });
            runtime_.restart();
            runtime_.run();
            text.append(buffer_.data(), count);
            if (failure) {
                EXPECT_TRUE(CoreOutput::is_end(failure)) << failure.message();
                ended_ = true;
            }
        }
        return text;
    }

    std::string read_to_end() { return read_until({}); }

private:
    boost::asio::io_context runtime_;
    CoreOutput output_;
    std::array<char, 4096> buffer_{};
    bool ended_ = false;
};

class CoreProcessContract : public quorvex::testing::CoreProcessFixture {};

// Whatever a command line or a shell would split or unquote arrives whole. The
// demo core records its arguments; those that begin with its "argv" command
// also write them to standard error.
TEST_F(CoreProcessContract, ArgumentArrivesAsExactlyOneArgument) {
    const std::vector<std::string> arguments = {
        "",
        "two words",
        "say \"hi\" and 'bye'",
        "tab\there",
        "trailing backslash\\",
        "   ",
        "argv;more;commands",
        "caf\xc3\xa9",
        "argv",
        "argv;a b\t\"c\" d\\\\",
        "argv;trailing \\",
        "argv;\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
        "argv;",
    };
    set_environment("QUORVEX_DEMO_RECORD", directory_.path().string());
    for (const auto& argument : arguments) {
        SCOPED_TRACE(json_string(argument));
        auto core = start(demo_core_, argument);
        ASSERT_TRUE(core) << describe(core.error().os_error);
        const std::string output = OutputReader(core->standard_error).read_to_end();
        const int pid = core->process.process_id();
        core->process.terminate_and_wait();

        const std::string record = read_file(directory_.path() / (std::to_string(pid) + ".json"));
        const std::string expected_argv =
            "{\"argv\": [" + json_string(demo_core_) + ", " + json_string(argument) + "], ";
        EXPECT_EQ(record.substr(0, expected_argv.size()), expected_argv);
        if (argument.starts_with("argv")) {
            EXPECT_EQ(output, "argv 1 " + percent_encoded(argument) + "\n");
        }
    }
    set_environment("QUORVEX_DEMO_RECORD", "");
}

TEST_F(CoreProcessContract, StandardErrorEndsWhenTheCoreIsTerminated) {
    auto core = start(demo_core_, "err:started%0A;sleep:forever");
    ASSERT_TRUE(core) << describe(core.error().os_error);
    OutputReader reader(core->standard_error);
    const std::string first = reader.read_until("started\n");  // waits until the core has written
    EXPECT_EQ(first, "started\n");
    core->process.terminate_and_wait();
    EXPECT_EQ(reader.read_to_end(), "");
}

TEST_F(CoreProcessContract, FailedStartReportsTheSystemError) {
    struct Case {
        const char* name;
        bool demo_bytes;  // otherwise `content`
        std::string_view content;
        fs::perms mode;
        std::uint32_t error;
        const char* text;  // nullptr: the system's own words, not compared
    };
    const std::vector<Case> cases = {
#ifdef _WIN32
        // Past the gate's two-byte check, but no PE image.
        {"executable file that is no program", false, "MZ plain text, not a program", kExecutable, ERROR_BAD_EXE_FORMAT,
         nullptr},
#else
        {"program without execute permission",
         true,
         {},
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         EACCES,
         "Permission denied (os error 13)"},
        {"executable file that is no program", false, "not a program\n", kExecutable, ENOEXEC,
         "Exec format error (os error 8)"},
#endif
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path path = directory_.path() / "core";
        fs::remove(path);
        if (row.demo_bytes) {
            fs::copy_file(demo_core_, path);
            fs::permissions(path, row.mode);
        } else {
            write_file(path, row.content, row.mode);
        }
        auto core = start(path.string(), "err:started%0A");
        ASSERT_FALSE(core);
        EXPECT_EQ(core.error().kind, SpawnError::Kind::os_error);
        EXPECT_EQ(core.error().os_error.code, row.error);
        if (row.text != nullptr) {
            EXPECT_EQ(describe(core.error().os_error), row.text);
        }
    }
}

TEST_F(CoreProcessContract, TerminatingAnEndedCoreChangesNothing) {
    auto core = start(demo_core_, "exit:7");
    ASSERT_TRUE(core) << describe(core.error().os_error);
    // The core has exited once its standard error ends.
    EXPECT_EQ(OutputReader(core->standard_error).read_to_end(), "");
    const int pid = core->process.process_id();
    ASSERT_GT(pid, 0);
    const int id_once_ended = kForgetsTheIdOfAnEndedCore ? 0 : pid;

    core->process.terminate_and_wait();
    EXPECT_EQ(core->process.process_id(), id_once_ended);
#ifndef _WIN32
    // Reaped: no zombie is left behind.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
    core->process.terminate_and_wait();  // ends nothing (see terminate_and_wait)
    EXPECT_EQ(core->process.process_id(), id_once_ended);
}

}  // namespace
}  // namespace quorvex::platform
