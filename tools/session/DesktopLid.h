#pragma once
// The desktop's own lid action, set to "nothing" for the length of a closed-lid session and
// given back after it, on the Linux host.
//
// KDE's PowerDevil, XFCE's, Cinnamon's and MATE's power managers hold logind's lid lock and
// suspend by themselves when the lid closes. While the daemon blocks that suspend, logind on
// systemd <= 256 asks for a password instead (and XFCE may fall back to pm-suspend), so the
// console user's tool turns the desktop's lid action off before `begin` and restores it on
// every way out. GNOME leaves the lid to logind: nothing to do there.
//
// Everything runs as the console user, through each desktop's own tools (xfconf-query,
// gsettings, kreadconfig5/kwriteconfig5 or their 6 versions) started as child processes with
// the user's environment. The values found are first written to a journal in the user's state
// folder ($XDG_STATE_HOME, else ~/.local/state, then "dravik/desktop-lid"), durably, so that
// whoever restores (the tool, its guard process, a later run, the login unit) knows what to
// put back. A lock file beside it (flock) keeps two restorers from working at once; the
// journal is deleted only once every value read back as the original.
//
// Threading: none; every call blocks on the child processes it starts (each bounded by a
// time-out). Not for the simulated MacBook.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace dravik::desktoplid {

enum class Desktop { none, gnome, kde5, kde6, xfce, cinnamon, mate };

// "xfce", "kde5", ... as written in the journal and shown to the user.
std::string desktopName(Desktop desktop);
std::optional<Desktop> desktopFromName(const std::string& name);

// Whether the desktop's power manager acts on the lid itself (and so must be turned off).
bool actsOnLid(Desktop desktop);

// The power manager running in the user's session, from the well-known names on the session
// bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). No bus, or none of the known
// names: Desktop::none. A Plasma power manager is Plasma 6 when KDE_SESSION_VERSION says 6,
// or, without it, when kwriteconfig6 is installed.
Desktop detectDesktop();

// One setting of a desktop and its value; absent means not set (the desktop's default).
struct Setting {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Setting&) const = default;
};

struct Journal {
  Desktop desktop = Desktop::none;
  std::vector<Setting> originals;
  bool operator==(const Journal&) const = default;
};

// The journal's text and its parsing (nullopt for anything malformed).
std::string formatJournal(const Journal& journal);
std::optional<Journal> parseJournal(const std::string& text);

// The outcome of a step: ok, or what went wrong (one line, English).
struct Outcome {
  bool ok = true;
  std::string problem;
  static Outcome failed(std::string problem) { return {false, std::move(problem)}; }
};

// The user's state folder for this tool: $XDG_STATE_HOME/dravik or ~/.local/state/dravik.
// Empty when neither variable names an absolute path.
std::string stateFolder();

// The settings each desktop has for the lid and the value that means "do nothing".
std::vector<std::string> lidSettings(Desktop desktop);
std::string inactiveValue(Desktop desktop);

// Reads and writes one setting through the desktop's own tool. An unset value is written by
// resetting the setting.
std::optional<Setting> readSetting(Desktop desktop, const std::string& name,
                                   std::string* problem = nullptr);
Outcome writeSetting(Desktop desktop, const Setting& setting);
// Asks a running power manager to read its settings again (KDE only; best effort: one that
// is not running reads them when it starts).
void reloadDesktop(Desktop desktop);

// The guard: a child process, in a process group of its own and deaf to SIGINT, SIGTERM and
// SIGHUP, that waits for the pipe whose write end only the tool holds to close (the tool
// exited, however), then for the session's hold, and then restores whatever journal is still
// there. Started before the change; the returned descriptor (close-on-exec) is the write end.
// -1 when it could not be started.
int startGuard(const std::string& folder);

// Reads the desktop's lid settings, writes them to the journal (durably), sets each to
// "do nothing" and reads them back. On a failure everything already changed is restored
// (and the journal removed once confirmed) before returning the failure.
Outcome turnOff(const std::string& folder, Desktop desktop);

// Restores what the journal in `folder` holds, reads each value back and deletes the journal
// once all match; nothing to do (ok) without a journal. Holds the lock file while it works.
Outcome restore(const std::string& folder);

// The hold a `begin` keeps for its whole session (a lock file beside the journal), so that
// other runs of the tool leave its journal alone: a descriptor (close-on-exec), or -1 with
// the problem (another session of this user holds it, or the folder is unusable).
int holdSession(const std::string& folder, std::string* problem);

// What every run of the tool does first: restores a journal that no running session holds
// (one left by a power cut, a logout, a guard that could not finish). `*running` is set when
// a session of this user runs; its journal is then its own and left alone.
Outcome restoreLeftover(const std::string& folder, bool* running);

// Whether a journal is present in `folder` (not followed through a link).
bool journalPresent(const std::string& folder);

// The journal's and the lock file's names in the folder.
inline constexpr const char* kJournalName = "desktop-lid";
inline constexpr const char* kLockName = "desktop-lid.lock";
inline constexpr const char* kSessionName = "desktop-lid.session";
// A journal larger than this is not ours.
inline constexpr off_t kJournalLimit = 4096;

}  // namespace dravik::desktoplid
