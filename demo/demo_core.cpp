// The demo core: the program that the service allows by default. Its one argument
// is a script of commands separated by ";", so that a test can make it produce
// every case that the capture of its standard error must handle.
//
//   err:TEXT          write TEXT to standard error (no line feed is added)
//   out:TEXT          write TEXT to standard output
//   lines:N:LEN       write N numbered lines to standard error, each LEN bytes long
//                     with its line feed: "line 000001 xxx...x\n"
//   sleep:MS          sleep MS milliseconds; "forever" or a negative MS: until killed
//   count:N:MS        write N numbered lines to standard error, "count 000001\n" and
//                     on, one every MS milliseconds, each in a write of its own, so
//                     that a reader can tell which lines a restart lost; a negative
//                     N: until killed
//   exit:CODE         end at once with exit code CODE
//   sigpipe:default   POSIX: give SIGPIPE its default action again, as a command
//                     of a shell pipeline has it, so that a write to a pipe that
//                     nobody reads ends this program instead of failing
//   grandchild:SCRIPT start this program again with SCRIPT, standard error inherited,
//                     without waiting for it
//   argv              write "argv N A1 ... AN\n" to standard error: the number of
//                     arguments, then each argument percent-escaped
//   fds               write "fds D1 D2 ...\n": the descriptors this process holds
//   pid               write "pid P\n": this process's id
//   env               write "env E1 ... EN\n": every NAME=VALUE of the environment,
//                     each percent-escaped
//
// In TEXT and SCRIPT, %XX stands for the byte with hexadecimal value XX, so that
// raw bytes, CR, LF and ";" can be written. A command that is not understood is
// skipped, so any argument at all is harmless. Without an argument the program
// just ends with exit code 0.
//
// When the environment variable QUORVEX_DEMO_RECORD names a directory, the program
// first writes <dir>/<pid>.json, {"argv": [...], "exe_sha256": "...", "fds": [...]},
// which tells a test what really ran, with which arguments and which descriptors.

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include "platform/win32/text_encoding.hpp"
#include "platform/windows_command_line.hpp"
#else
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace {

// ---- What differs between the systems ----

#ifdef _WIN32

void write_all(int stream, std::string_view bytes) {
    _setmode(stream, _O_BINARY);
    while (!bytes.empty()) {
        const int written = _write(stream, bytes.data(), static_cast<unsigned>(bytes.size()));
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

int process_id() { return _getpid(); }

std::string executable_path() {
    std::array<char, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::string(path.data(), length);
}

// Windows hands a program one command line; the C runtime splits it in the ANSI
// code page, which cannot carry every argument. Split it the system's way and
// keep every argument as UTF-8.
std::vector<std::string> command_line_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(quorvex::platform::win32::to_utf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

// Handles are not numbered like descriptors; the record lists none on Windows.
std::vector<int> open_descriptors() { return {}; }

// The grandchild inherits every inheritable handle, standard error among them.
void start_grandchild(const std::string& script) {
    const std::string program = executable_path();
    const auto application = quorvex::platform::win32::to_utf16(program);
    auto command_line = quorvex::platform::win32::to_utf16(quorvex::platform::windows_command_line(program, script));
    if (!application || !command_line) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    if (CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       nullptr, nullptr, &startup, &created)) {
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
    }
}

#else

void write_all(int stream, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(stream, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed pipe: the reader is gone
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

int process_id() { return static_cast<int>(::getpid()); }

std::string executable_path() { return "/proc/self/exe"; }

std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return descriptors;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        int descriptor = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
        if (error == std::errc{} && end == name.data() + name.size() && descriptor != own) {
            descriptors.push_back(descriptor);
        }
    }
    ::closedir(directory);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

void start_grandchild(const std::string& script) {
    std::string program = executable_path();
    std::string argument = script;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
}

#endif

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// ---- Texts ----

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

// Keeps letters, digits and "-._~"; every other byte becomes %XX, so an argument
// with blanks, quotes or line feeds is still one word of one line.
std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (kept) {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0xF]);
        }
    }
    return text;
}

std::string json_string(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text.push_back('\\');
            text.push_back(c);
        } else if (byte < 0x20) {
            text += "\\u00";
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0xF]);
        } else {
            text.push_back(c);
        }
    }
    text.push_back('"');
    return text;
}

template <class Number>
bool parse_number(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size();
}

// ---- Record ----

std::string executable_digest() {
    std::ifstream file(executable_path(), std::ios::binary);
    if (!file) return "";
    quorvex::platform::Sha256 sha;
    std::array<char, 65536> buffer{};
    while (file) {
        file.read(buffer.data(), buffer.size());
        const auto count = static_cast<std::size_t>(file.gcount());
        sha.update(std::as_bytes(std::span(buffer.data(), count)));
    }
    if (file.bad()) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::byte byte : sha.finish()) {
        text.push_back(kHex[std::to_integer<unsigned>(byte) >> 4]);
        text.push_back(kHex[std::to_integer<unsigned>(byte) & 0xF]);
    }
    return text;
}

void write_record(const std::string& directory, int argc, char** argv, const std::vector<int>& descriptors) {
    std::string json = "{\"argv\": [";
    for (int i = 0; i < argc; ++i) {
        if (i > 0) json += ", ";
        json += json_string(argv[i]);
    }
    json += "], \"exe_sha256\": \"" + executable_digest() + "\", \"fds\": [";
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (i > 0) json += ", ";
        json += std::to_string(descriptors[i]);
    }
    json += "]}\n";

    // Written under another name first, so a reader sees the whole record or none.
    const std::string name = directory + "/" + std::to_string(process_id()) + ".json";
    const std::string partial = directory + "/." + std::to_string(process_id()) + ".json.partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << json;
        if (!file.flush()) return;
    }
    std::rename(partial.c_str(), name.c_str());
}

// ---- Commands ----

void write_lines(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) return;
    long long count = 0;
    std::size_t length = 0;
    if (!parse_number(spec.substr(0, colon), count) || !parse_number(spec.substr(colon + 1), length)) {
        return;
    }
    std::string block;
    constexpr std::size_t kBlock = 1 << 16;
    std::array<char, 32> prefix{};
    for (long long line = 1; line <= count; ++line) {
        const int used = std::snprintf(prefix.data(), prefix.size(), "line %06lld ", line);
        block.append(prefix.data(), static_cast<std::size_t>(used));
        const auto content = static_cast<std::size_t>(used);
        if (length > content + 1) block.append(length - content - 1, 'x');
        block.push_back('\n');
        if (block.size() >= kBlock) {
            write_all(kStandardError, block);
            block.clear();
        }
    }
    write_all(kStandardError, block);
}

void write_paced_count(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) return;
    long long count = 0;
    long long milliseconds = 0;
    if (!parse_number(spec.substr(0, colon), count) || !parse_number(spec.substr(colon + 1), milliseconds)) {
        return;
    }
    std::array<char, 32> line{};
    for (long long number = 1; count < 0 || number <= count; ++number) {
        const int used = std::snprintf(line.data(), line.size(), "count %06lld\n", number);
        write_all(kStandardError, std::string_view(line.data(), static_cast<std::size_t>(used)));
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

void sleep_for(std::string_view spec) {
    long long milliseconds = 0;
    if (spec == "forever" || (parse_number(spec, milliseconds) && milliseconds < 0)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (parse_number(spec, milliseconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

char** environment() {
#ifdef _WIN32
    return _environ;
#else
    return environ;
#endif
}

void run_command(std::string_view command, int argc, char** argv) {
    const auto colon = command.find(':');
    const std::string_view name = command.substr(0, colon);
    const std::string_view payload = colon == std::string_view::npos ? std::string_view{} : command.substr(colon + 1);

    if (name == "err") {
        write_all(kStandardError, percent_decode(payload));
    } else if (name == "out") {
        write_all(kStandardOutput, percent_decode(payload));
    } else if (name == "lines") {
        write_lines(payload);
    } else if (name == "count") {
        write_paced_count(payload);
    } else if (name == "sleep") {
        sleep_for(payload);
    } else if (name == "exit") {
        int code = 0;
        if (parse_number(payload, code)) std::exit(code);
    } else if (name == "sigpipe") {
#ifndef _WIN32
        if (payload == "default") ::signal(SIGPIPE, SIG_DFL);
#endif
    } else if (name == "grandchild") {
        start_grandchild(percent_decode(payload));
    } else if (name == "argv") {
        std::string line = "argv " + std::to_string(argc - 1);
        for (int i = 1; i < argc; ++i) {
            line += ' ';
            line += percent_encode(argv[i]);
        }
        write_all(kStandardError, line + "\n");
    } else if (name == "fds") {
        std::string line = "fds";
        for (const int descriptor : open_descriptors()) {
            line += ' ';
            line += std::to_string(descriptor);
        }
        write_all(kStandardError, line + "\n");
    } else if (name == "pid") {
        write_all(kStandardError, "pid " + std::to_string(process_id()) + "\n");
    } else if (name == "env") {
        std::string line = "env";
        for (char** entry = environment(); *entry != nullptr; ++entry) {
            line += ' ';
            line += percent_encode(*entry);
        }
        write_all(kStandardError, line + "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    std::vector<std::string> arguments = command_line_arguments();
    std::vector<char*> argument_pointers;
    for (std::string& argument : arguments) argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    if (!arguments.empty()) {
        argc = static_cast<int>(arguments.size());
        argv = argument_pointers.data();
    }
#endif
    // Taken before this program opens anything of its own.
    const std::vector<int> inherited = open_descriptors();
    if (const char* directory = std::getenv("QUORVEX_DEMO_RECORD"); directory != nullptr && *directory != '\0') {
        write_record(directory, argc, argv, inherited);
    }
    if (argc < 2) return 0;

    std::string_view script(argv[1]);
    for (;;) {
        const auto end = script.find(';');
        run_command(script.substr(0, end), argc, argv);
        if (end == std::string_view::npos) break;
        script.remove_prefix(end + 1);
    }
    return 0;
}
