// The path layer: every absolute path the system uses goes through here.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Maps one of the system's own absolute paths (kPrivateProfile,
// kHostXml, kMonitorSocket, ...)
// to the path used on this machine. When the environment variable ZELVO_ROOT
// is set and not empty, it is prefixed to the path, so that several
// installations (and tests) can run side by side without privileges.
// Relative paths are returned unchanged.
std::string SystemPath(std::string_view absolute);

// The current value of ZELVO_ROOT without a trailing slash ("" when unset).
std::string SystemRoot();

// Makes `path` (a path of this machine) and each missing folder above it,
// each made with exactly `mode`; folders that exist are left as they are.
// True when `path` is a folder afterwards.
bool MakeFolders(const std::string& path, unsigned mode);

// fopen() for the system's logs and traces: `how` is one of fopen's modes
// ("a", "ab", "a+", "ab+", "w", "wb", "w+", "wb+"); a file made by the call is
// readable by its owner and group alone (0640), one that exists keeps its
// mode. Null on failure or an unknown mode.
std::FILE* OpenLogFile(const std::string& path, const char* how);

// Opens the log file `path` (a path of this machine) to append to, only
// when it is a regular file of its own: a symbolic link that is the file's
// own name is not followed (errno ELOOP; links among the folders above it
// are), nor is anything else opened (a FIFO or a device: errno ENXIO or
// EINVAL, without waiting for a reader). The file is readable by its owner
// and group alone (0640), also one that was there with another mode. The
// descriptor (close-on-exec), or -1 with errno set.
int OpenLogForAppend(const std::string& path);

// Appends `line` to the log file open at `fd` (OpenLogForAppend) whole, or
// cuts what went of it off the file again (a full file system, a file size
// limit), so that the next line starts on a line of its own. True when it
// went whole; errno tells why not.
bool AppendWhole(int fd, const std::string& line);

// The places of the system's own files, in the folders a Linux administrator
// looks in. Each is a path as SystemPath() takes it: ZELVO_ROOT prefixes them
// all. A program names these constants, never the paths themselves.
//
// Configuration: the engine's host.xml and host.ini. The folder is also the
// one a guest names as %RootConfig%.
inline constexpr char kConfigFolder[] = "/etc/zelvo";
inline constexpr char kHostXml[] = "/etc/zelvo/host.xml";
inline constexpr char kHostXmlOld[] = "/etc/zelvo/ZelvoHost.xml";
inline constexpr char kHostIni[] = "/etc/zelvo/host.ini";
// The transport layer's private-profile file, until a program names another.
inline constexpr char kPrivateProfile[] = "/etc/zelvo.ini";
// The folder of the product's global settings.
inline constexpr char kGlobalConfigFolder[] = "/etc/ZelvoHost/";
// Root-only settings: the built-in secrets' replacements and the keys of
// protected configuration values.
inline constexpr char kSecretsFile[] = "/etc/zelvo/secrets.ini";
inline constexpr char kKeySettingsFile[] = "/etc/zelvo/kyxml-keys.conf";
// The certificate bundles the portal, control-centre and relay clients trust,
// the daemon's own, and the folder the editor imports configurations from.
inline constexpr char kCaBundle[] = "/var/opt/zelvo/certs/ca-bundle.crt";
inline constexpr char kDaemonCaBundle[] = "/var/opt/zelvo/host/certs/ca-bundle.crt";
inline constexpr char kImportFolder[] = "/var/opt/zelvo/host";
// The machine's own description of its operating system.
inline constexpr char kOsRelease[] = "/etc/os-release";
// State kept between runs: the host's identity and the markers of notices
// already shown.
inline constexpr char kStateFolder[] = "/var/lib/zelvo";
inline constexpr char kHostUuid[] = "/var/lib/zelvo/host.uuid";
inline constexpr char kHostUuidOld[] = "/var/lib/zelvo/host.uuid_old";
inline constexpr char kHardwareIdFolder[] = "/var/lib/zelvo/common/";
inline constexpr char kWarningMarker[] = "/var/lib/zelvo/.gam_warning";
// Sockets and locks of root's programs, in a folder only its owner enters.
inline constexpr char kRunFolder[] = "/run/zelvo";
inline constexpr char kEngineLock[] = "/run/zelvo/zelvohost.lock";
inline constexpr char kDaemonLock[] = "/run/zelvo/zelvohostd.lock";
// The process id of the daemon's worker, the process that starts the engine
// and takes the administrator's signals (SIGUSR2 restarts the engine,
// SIGTERM stops the daemon), while it runs.
inline constexpr char kDaemonWorkerPid[] = "/run/zelvo/zelvohostd.worker.pid";
inline constexpr char kMonitorSocket[] = "/run/zelvo/hmsocket";
// Why the engine last ended for a change of the console, for the daemon's log.
inline constexpr char kConsoleChangeNote[] = "/run/zelvo/console-change";
// The sockets the local user's agent connects to: a folder every user may
// enter and only root may change, each socket owned by the user it serves.
inline constexpr char kAgentSocketFolder[] = "/run/zelvo-agent";
// Logs of the engine and the daemon run as root.
inline constexpr char kLogFolder[] = "/var/log/zelvo";
inline constexpr char kHostTrace[] = "/var/log/zelvo/HostTrace.log";
// The engine's log of logins (logins admitted and refused, callers ended to
// make room, penalties), rotated on its own: the name of its file in the
// engine's log folder (kLogFolder when it runs as root).
inline constexpr char kLoginLogName[] = "zelvo_host_logins.log";
// The relay client's log when the process has no log of its own.
inline constexpr char kRelayFallbackLog[] = "/var/log/zelvosc.log";

}  // namespace platform
