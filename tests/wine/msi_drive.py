"""Drives the Windows installer under Wine from Linux: install, the service it
registers and starts, a restart of the Wine session as a reboot, an upgrade to a
newer package, a refused downgrade, and the uninstall. Run by run-msi-e2e, which
builds both packages and makes a fresh prefix first.

Every Wine command writes to a file, never to a pipe (see drive_service.py).
Processes are told apart by the WINEPREFIX in their environment, so that a
service of another prefix on this machine never counts."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from drive_service import PORT, SERVICE, Wine, check, curl, port_answers, request, results, url, \
    wait_until
import msi_imports

INSTALL_DIR_W = "C:\\Program Files\\Quorvex Helper"
HELPER_W = INSTALL_DIR_W + "\\quorvex-helper.exe"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE
EVENT_SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
UPGRADE_CODES_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes"
# Exit codes reach Linux modulo 256: 1603 is ERROR_INSTALL_FAILURE, which a
# launch condition that fails under /qn ends with.
INSTALL_FAILURE = 1603 & 0xFF


def run(wine, *args):
    """wine.run, once more when Wine's launcher could not start the program at all
    (seen now and then right after msiexec): the program never ran, so a retry
    hides nothing of what it would have shown."""
    for _ in range(3):
        code, out, err = wine.run(*args)
        if "ShellExecuteEx failed" not in out + err:
            break
        time.sleep(1)
    return code, out, err


def read_log(path):
    """An installer log: Wine's msiexec writes it as UTF-16 with a byte-order mark
    or as plain text, depending on the version."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return data.decode("utf-16", "replace")
    return data.decode("utf-8", "replace")


def msi_properties(msi):
    return {row["Property"]: row["Value"] for row in msi_rows(msi, "Property")}


def msi_rows(msi, table):
    """The rows of a table of the package, each a dict of its columns. msiinfo writes
    the table in the installer's own text form: column names, column types, the
    table's name and keys, then one line per row."""
    lines = subprocess.run(["msiinfo", "export", msi, table], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def packed_guid(guid):
    """The form in which the installer's registry keys hold a GUID: each of the first
    three groups reversed, then each byte of the rest with its two digits swapped."""
    g = guid.strip("{}").replace("-", "")
    return g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2))


def registry(wine, key, *options):
    """(exit code, {subkey: {value name: data}}) of `reg query`."""
    code, out, _ = run(wine, "reg", "query", key, *options)
    keys, current = {}, None
    for line in out.splitlines():
        if line.startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
        elif current is not None and line.startswith("    "):
            parts = line.strip().split("    ", 2)
            if len(parts) == 3:
                current[parts[0]] = parts[2]
            elif len(parts) == 2:
                current[parts[0]] = ""
    return code, keys


def products(wine):
    """The uninstall entries that this package's product left: {product code: version}."""
    _, keys = registry(wine, UNINSTALL_KEY, "/s")
    return {key.rsplit("\\", 1)[1]: values.get("DisplayVersion", "")
            for key, values in keys.items() if values.get("DisplayName") == "Quorvex Helper"}


def related_products(wine, upgrade_code):
    """The packed product codes that the installer lists under the upgrade code."""
    code, keys = registry(wine, UPGRADE_CODES_KEY + "\\" + packed_guid(upgrade_code))
    return sorted(name for values in keys.values() for name in values) if code == 0 else []


def helper_processes(prefix):
    """PIDs of the installed executable running in our prefix."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().decode("utf-8", "replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if (HELPER_W.lower() in command.lower()
                and ("WINEPREFIX=" + prefix).encode() in environment):
            pids.append(int(entry))
    return pids


def ping_checks(allowed, when):
    # Straight to the service: ping is open to every caller, even one that Wine
    # cannot name (a Linux client; see drive_service.py).
    status, content_type, body = request("GET", "/ping", port=PORT)
    check(f"{when}: ping over HTTP/1.1 (http.client) answers the allowed digest",
          (status, content_type, body) == (200, "text/plain; charset=utf-8", allowed),
          f"{status} {content_type} {body!r}")
    reply = curl("--http2-prior-knowledge", "-w", "\n%{http_version}", url("/ping", port=PORT))
    check(f"{when}: ping over HTTP/2 with prior knowledge (curl) answers the allowed digest",
          reply.stdout == allowed + "\n2", reply.stdout + reply.stderr)


def service_runs(wine):
    _, out, _ = run(wine, "sc", "query", SERVICE)
    return re.search(r"STATE\s*:\s*4\s+RUNNING", out) is not None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--msi", required=True)
    parser.add_argument("--upgrade-msi", required=True)
    options = parser.parse_args()

    wine = Wine(os.path.join(options.work, "logs"))
    prefix = os.environ["WINEPREFIX"]
    install_dir = os.path.join(prefix, "drive_c", "Program Files", "Quorvex Helper")
    msi_w, upgrade_w = Wine.windows_path(options.msi), Wine.windows_path(options.upgrade_msi)
    first, second = msi_properties(options.msi), msi_properties(options.upgrade_msi)
    version, upgrade_code = first["ProductVersion"], first["UpgradeCode"]
    allowed = re.search(r'"([0-9a-f]{64})"',
                        open(os.path.join(options.build, "generated", "allowed_digest.inc")).read())
    allowed = allowed.group(1) if allowed else ""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    # ---- The package, read from Linux ----
    check("both packages share the upgrade code and have product codes of their own",
          second["UpgradeCode"] == upgrade_code and second["ProductCode"] != first["ProductCode"],
          f"{first} {second}")
    installs = msi_rows(options.msi, "ServiceInstall")
    check("the package registers one service: own process, automatic start, error control "
          "normal, LocalSystem, with a description",
          len(installs) == 1 and {k: installs[0][k] for k in
                                  ("Name", "ServiceType", "StartType", "ErrorControl", "StartName")}
          == {"Name": SERVICE, "ServiceType": "16", "StartType": "2", "ErrorControl": "1",
              "StartName": "LocalSystem"} and installs[0]["Description"] != "", str(installs))
    controls = msi_rows(options.msi, "ServiceControl")
    # 0x01 start on install, 0x02 stop on install, 0x20 stop on uninstall, 0x80
    # remove on uninstall.
    check("the package starts the service on install, stops it on install and uninstall, "
          "removes it on uninstall",
          [(c["Name"], c["Event"]) for c in controls] == [(SERVICE, str(0x01 | 0x02 | 0x20 | 0x80))],
          str(controls))

    # 0x400: deferred, in the install script; 0x800: as the system account, not the user.
    actions = {row["Action"]: row for row in msi_rows(options.msi, "CustomAction")}
    sequence = {row["Action"]: int(row["Sequence"]) for row in msi_rows(options.msi, "InstallExecuteSequence")}
    recovery = actions.get("SetServiceRecovery", {})
    recovery_data = actions.get("SetServiceRecoveryData", {})
    check("the package sets the service's recovery actions: a deferred action of the system account "
          "between InstallServices and StartServices, given the service's name",
          recovery.get("Source") == "ServicePathAction" and recovery.get("Target") == "SetServiceRecovery"
          and int(recovery.get("Type", "0")) & 0xC00 == 0xC00
          and (recovery_data.get("Source"), recovery_data.get("Target")) == ("SetServiceRecovery", SERVICE)
          and sequence.get("SetServiceRecoveryData", 9999) < sequence.get("InstallServices", 0)
          < sequence.get("SetServiceRecovery", 0) < sequence.get("StartServices", 0),
          f"{recovery} {recovery_data} {sequence}")

    extracted = os.path.join(options.work, "extracted")
    streams = os.path.join(options.work, "streams")
    os.makedirs(streams)
    subprocess.run(["msiextract", "-C", extracted, options.msi], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["msidump", "-s", "-d", streams, options.msi],
                   check=True, stdout=subprocess.DEVNULL)
    packaged_exe = os.path.join(extracted, "Quorvex Helper", "quorvex-helper.exe")
    action_dll = os.path.join(streams, "_Streams", "Binary.ServicePathAction")
    sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", packaged_exe],
                              capture_output=True, text=True).stdout
    print(f"packaged quorvex-helper.exe: {os.path.getsize(packaged_exe)} bytes "
          f"(built: {os.path.getsize(os.path.join(options.build, 'quorvex-helper.exe'))})", flush=True)
    check("the packaged executable is stripped", ".text" in sections and ".debug" not in sections,
          sections[-500:])
    for name, path in [("the packaged executable", packaged_exe), ("the custom action", action_dll)]:
        check(f"{name} imports system DLLs only", msi_imports.foreign_dlls(path) == [],
              ", ".join(msi_imports.foreign_dlls(path)))
    runtime_linked = os.path.join(options.work, "runtime-linked.exe")
    source = os.path.join(options.work, "runtime-linked.cpp")
    with open(source, "w") as f:
        f.write("#include <string>\nint main(int c, char**) { return int(std::string(c, 'a').size()); }\n")
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-o", runtime_linked, source], check=True)
    check("the import check spots a runtime DLL (libstdc++-6.dll)",
          "libstdc++-6.dll" in msi_imports.foreign_dlls(runtime_linked),
          str(msi_imports.foreign_dlls(runtime_linked)))

    # ---- Install ----
    check("nothing listens on 127.0.0.1:47890 before the install", not port_answers())
    code, out, err = run(wine, "msiexec", "/i", msi_w, "/qn", "/l*v",
                              Wine.windows_path(os.path.join(options.work, "logs", "install.log")))
    check("msiexec /i /qn succeeds", code == 0, f"exit code {code} {out}{err}")
    # Wine's control manager accepts failure actions and keeps none (QueryServiceConfig2
    # knows no such level there): what shows here is that the action ran and the
    # manager took them.
    install_log = read_log(os.path.join(options.work, "logs", "install.log"))
    check("the install gave the service its recovery actions: restarts 1 s, 5 s and 30 s after a failure",
          f"SetServiceRecovery: {SERVICE} restarts 1 s, 5 s and 30 s after a failure" in install_log,
          "\n".join(line for line in install_log.splitlines() if "SetServiceRecovery" in line))
    flag = [line for line in install_log.splitlines() if "SetServiceRecovery: " in line and "failure" in line
            and "restarts" not in line]
    print("failure actions flag: " + (flag[0] if flag else "no line"), flush=True)
    # Wine's sc has no qc: the configuration is read where Wine's control manager
    # keeps it, and from where QueryServiceConfig answers, the service's key.
    code, keys = registry(wine, SERVICE_KEY)
    config = next(iter(keys.values()), {})
    check("the service is registered as its own process, automatic start, error control normal, "
          "LocalSystem", code == 0 and {k: config.get(k) for k in ("Type", "Start", "ErrorControl",
                                                                   "ObjectName")}
          == {"Type": "0x10", "Start": "0x2", "ErrorControl": "0x1", "ObjectName": "LocalSystem"},
          str(config))
    check("the service's image path is the installed executable, quoted",
          config.get("ImagePath") == f'"{HELPER_W}"', str(config.get("ImagePath")))
    code, keys = registry(wine, EVENT_SOURCE_KEY)
    source = next(iter(keys.values()), {})
    check("the install registers the event source: the installed executable as its message file, "
          "TypesSupported 7", code == 0 and {k: source.get(k) for k in ("EventMessageFile", "TypesSupported")}
          == {"EventMessageFile": HELPER_W, "TypesSupported": "0x7"}, str(source))
    check("the install started the service: it listens on 127.0.0.1:47890",
          wait_until(port_answers, timeout=60))
    check("the control manager shows the service running", service_runs(wine))
    check("exactly one service process runs the installed executable",
          wait_until(lambda: len(helper_processes(prefix)) == 1, timeout=15),
          str(helper_processes(prefix)))
    ping_checks(allowed, "after the install")

    with open(packaged_exe, "rb") as f:
        packaged = f.read()
    installed_exe = os.path.join(install_dir, "quorvex-helper.exe")
    check("the installed executable is the packaged one",
          os.path.isfile(installed_exe) and open(installed_exe, "rb").read() == packaged)
    check("the installed executable imports system DLLs only",
          os.path.isfile(installed_exe) and msi_imports.foreign_dlls(installed_exe) == [],
          ", ".join(msi_imports.foreign_dlls(installed_exe)) if os.path.isfile(installed_exe) else "")
    readme = os.path.join(install_dir, "README.md")
    check("README.md is installed beside it",
          os.path.isfile(readme) and open(readme, "rb").read() == open(os.path.join(root, "README.md"), "rb").read())
    code, out, err = run(wine, HELPER_W, "--version")
    check("--version of the installed executable prints the version and the allowed digest",
          code == 0 and out.replace("\r\n", "\n") == f"quorvex-helper {version}\nallowed digest: {allowed}\n",
          f"exit code {code} {out!r} {err!r}")

    # ---- A reboot: the next session's control manager starts the service ----
    # Ending the session ends every process of our own prefix, and only those.
    subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check("ending the Wine session ends the service", wait_until(lambda: not port_answers(), 15)
          and helper_processes(prefix) == [], str(helper_processes(prefix)))
    subprocess.run(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    code, _, _ = run(wine, "wineboot")
    check("a new Wine session starts the automatic service by itself",
          code == 0 and wait_until(port_answers, timeout=60) and service_runs(wine))
    ping_checks(allowed, "after the restart")

    # ---- Upgrade ----
    before = helper_processes(prefix)
    code, out, err = run(wine, "msiexec", "/i", upgrade_w, "/qn", "/l*v",
                              Wine.windows_path(os.path.join(options.work, "logs", "upgrade.log")))
    check(f"msiexec /i of {second['ProductVersion']} over {version} succeeds", code == 0,
          f"exit code {code} {out}{err}")
    check("after the upgrade one product remains, the newer one",
          products(wine) == {second["ProductCode"]: second["ProductVersion"]}, str(products(wine)))
    check("the upgrade code lists only the newer product",
          related_products(wine, upgrade_code) == [packed_guid(second["ProductCode"])],
          str(related_products(wine, upgrade_code)))
    check("the upgrade replaced the service process: one, a new one",
          wait_until(lambda: len(helper_processes(prefix)) == 1 and helper_processes(prefix) != before,
                     timeout=30), f"before {before}, now {helper_processes(prefix)}")
    check("after the upgrade the service runs and listens",
          service_runs(wine) and wait_until(port_answers, timeout=60))
    _, keys = registry(wine, SERVICE_KEY)
    check("after the upgrade the image path is still quoted",
          next(iter(keys.values()), {}).get("ImagePath") == f'"{HELPER_W}"', str(keys))
    code, keys = registry(wine, EVENT_SOURCE_KEY)
    check("after the upgrade the event source is still registered",
          code == 0 and next(iter(keys.values()), {}).get("EventMessageFile") == HELPER_W, str(keys))
    ping_checks(allowed, "after the upgrade")

    # ---- A downgrade is refused and changes nothing ----
    running = helper_processes(prefix)
    code, out, err = run(wine, "msiexec", "/i", msi_w, "/qn", "/l*v",
                              Wine.windows_path(os.path.join(options.work, "logs", "downgrade.log")))
    check("msiexec /i of the older package fails (1603)", code == INSTALL_FAILURE,
          f"exit code {code} {out}{err}")
    check("after the refused downgrade the newer product remains, alone",
          products(wine) == {second["ProductCode"]: second["ProductVersion"]}, str(products(wine)))
    check("the refused downgrade leaves the service process running",
          running != [] and helper_processes(prefix) == running and port_answers(),
          f"before {running}, now {helper_processes(prefix)}")

    # ---- Uninstall ----
    code, out, err = run(wine, "msiexec", "/x", upgrade_w, "/qn", "/l*v",
                              Wine.windows_path(os.path.join(options.work, "logs", "uninstall.log")))
    check("msiexec /x /qn succeeds", code == 0, f"exit code {code} {out}{err}")
    code, out, err = run(wine, "sc", "query", SERVICE)
    check("the service is gone: sc query fails with 1060", code != 0 and "1060" in out + err,
          f"exit code {code} {out}{err}")
    code, _ = registry(wine, SERVICE_KEY)
    check("the service's registry key is gone", code != 0)
    code, keys = registry(wine, EVENT_SOURCE_KEY)
    check("the event source's registry key is gone", code != 0, str(keys))
    check("the service process is gone", wait_until(lambda: helper_processes(prefix) == [], timeout=30),
          str(helper_processes(prefix)))
    check("nothing listens on 127.0.0.1:47890 any more", wait_until(lambda: not port_answers(), 15))
    check("the installed files and their folder are gone", not os.path.exists(install_dir),
          str(os.listdir(install_dir)) if os.path.isdir(install_dir) else "")
    check("no product is left", products(wine) == {} and related_products(wine, upgrade_code) == [],
          f"{products(wine)} {related_products(wine, upgrade_code)}")

    shutil.rmtree(extracted, ignore_errors=True)
    failed = results.count(False)
    print(f"msi-e2e: {len(results) - failed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
