/*
 * Tests the Sysfs reads and the Linux readings built on them against a fake root in a fresh
 * temporary directory for each test. Each test writes files with chosen text and modes through the
 * fixture, builds its reader on that root, and compares the results. Table-driven tests run their
 * cases one after another, clearing the tree between cases where the reader scans a whole class.
 * Because readText accepts only files owned by uid 0, and the files created here belong to the
 * running user, reads succeed only when the tests run as uid 0.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DravikSystem/Power.h"
#include "LinuxHost/LinuxDisplays.h"
#include "LinuxHost/LinuxPowerRegistry.h"
#include "LinuxHost/LinuxPowerSources.h"
#include "LinuxHost/LinuxSystemReadings.h"
#include "LinuxHost/Sysfs.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;

// A fake sysfs/procfs root in a temporary directory.
class SysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/dravik-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The path has no trailing slash, so fake absolute paths such as "/sys/..." are appended to it
    // directly.
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The default 0644 lets only the owner write, which readText accepts. The chmod runs after
  // writing, so the umask does not decide the final mode.
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const fs::path file = root_ + path;
    fs::create_directories(file.parent_path());
    // std::ofstream truncates, so writing a path again replaces its text; later tests use this to
    // rewrite a file with another mode.
    std::ofstream(file) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  void directory(const std::string& path) { fs::create_directories(root_ + path); }
  // The root is passed explicitly, so DRAVIK_SYSFS_ROOT in the environment plays no part.
  Sysfs sysfs() const { return Sysfs(root_); }

  std::string root_;
};

// Each refused file fails a different check: the group write bit, the others write bit, one byte
// over the limit, owner uid 1, a final symbolic link, not a regular file (directory, FIFO), and a
// failed open.
TEST_F(SysfsTest, ReadsOnlyRootOwnedRegularFilesNoOneElseMayWrite) {
  write("/ok", " 42\n");
  write("/group-writable", "1", 0664);
  write("/world-writable", "1", 0646);
  write("/large", std::string(kMostSysfsBytes + 1, '7'));
  write("/foreign", "1");
  // Changing a file's owner to uid 1 needs privilege, another reason these tests run as uid 0.
  ASSERT_EQ(::chown((root_ + "/foreign").c_str(), 1, 1), 0);
  fs::create_symlink(root_ + "/ok", root_ + "/link");
  directory("/dir");
  // Because readText opens without blocking, reading this FIFO returns at once instead of hanging
  // the test.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);

  EXPECT_EQ(sysfs().readText("/ok"), std::optional<std::string>("42"));
  EXPECT_EQ(sysfs().readInteger("/ok"), std::optional<std::int64_t>(42));
  for (const char* refused : {"/group-writable", "/world-writable", "/large", "/foreign", "/link",
                              "/dir", "/fifo", "/missing"}) {
    EXPECT_EQ(sysfs().readText(refused), std::nullopt) << refused;
  }
}

TEST_F(SysfsTest, ParsesOnlyWholeIntegers) {
  EXPECT_EQ(parseInteger("-12"), std::optional<std::int64_t>(-12));
  EXPECT_EQ(parseInteger("+7"), std::optional<std::int64_t>(7));
  // "12x" and "1.5" stop before the end, " 3" fails on the leading space, the long number
  // overflows int64, and "+" leaves nothing after the sign.
  for (const char* bad : {"", "12x", "1.5", " 3", "ninety", "99999999999999999999", "+"}) {
    EXPECT_EQ(parseInteger(bad), std::nullopt) << bad;
  }
}

TEST_F(SysfsTest, RootComesFromTheEnvironment) {
  ::setenv("DRAVIK_SYSFS_ROOT", (root_ + "//").c_str(), 1);
  EXPECT_EQ(sysfsRootFromEnvironment(), root_);
  ::unsetenv("DRAVIK_SYSFS_ROOT");
  EXPECT_EQ(sysfsRootFromEnvironment(), "");
}

struct Trip {
  std::string type;
  std::string temp;
};

struct ZoneCase {
  const char* name;
  std::string temp;
  std::vector<Trip> trips;
  std::optional<int> expected;
};

TEST_F(SysfsTest, ThermalZoneStateFollowsItsTrips) {
  // Worked cases: critical 110000 alone gives throttle 100000, so 100000 rates 2. Passive 95000
  // alone gives critical 110000, so 110000 rates 3. A 256000 critical is out of range, so the
  // defaults 90000/100000 rate 95000 as 2. An active trip at 50000 is ignored, so critical 110000
  // gives throttle 100000 and 60000 rates 0. Zero trips are below 40000, so defaults apply and
  // 50000 rates 0.
  const std::vector<ZoneCase> cases = {
      {"cool with passive and critical",
       "50000",
       {{"passive", "95000"}, {"critical", "105000"}},
       0},
      {"within 10 C of passive", "85000", {{"passive", "95000"}, {"critical", "105000"}}, 1},
      {"at passive", "95000", {{"passive", "95000"}, {"critical", "105000"}}, 2},
      {"at critical", "105000", {{"passive", "95000"}, {"critical", "105000"}}, 3},
      {"hot counts as critical", "100000", {{"passive", "90000"}, {"hot", "100000"}}, 3},
      {"lowest passive wins", "80000", {{"passive", "95000"}, {"passive", "80000"}}, 2},
      {"active trips are fans", "60000", {{"active", "50000"}, {"critical", "110000"}}, 0},
      {"critical only: throttle 10 C below", "100000", {{"critical", "110000"}}, 2},
      {"passive only: critical 15 C above", "110000", {{"passive", "95000"}}, 3},
      {"no trips: defaults 90 and 100", "85000", {}, 1},
      {"no trips, hot", "99000", {}, 2},
      {"no trips, critical", "100000", {}, 3},
      {"bogus 256 C critical ignored", "95000", {{"critical", "256000"}}, 2},
      {"zero trip ignored", "50000", {{"passive", "0"}, {"critical", "0"}}, 0},
      {"passive above critical ignored",
       "98000",
       {{"passive", "120000"}, {"critical", "105000"}},
       2},
      {"unparsable trip ignored", "50000", {{"passive", "soon"}}, 0},
      {"unreadable temperature", "n/a", {}, std::nullopt},
      {"absurd temperature", "300000", {}, std::nullopt},
      {"below -40 C", "-50000", {}, std::nullopt},
  };
  // Each case has its own zone directory in the one shared root, and zoneState reads only the
  // named zone, so cases need no clearing between them.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string zone = "thermal_zone" + std::to_string(i);
    const std::string base = "/sys/class/thermal/" + zone + "/";
    write(base + "temp", cases[i].temp);
    // Trip files are numbered from 0 so that each pair matches the trip_point_N_type /
    // trip_point_N_temp naming the reader expects.
    for (std::size_t t = 0; t < cases[i].trips.size(); ++t) {
      write(base + "trip_point_" + std::to_string(t) + "_type", cases[i].trips[t].type);
      write(base + "trip_point_" + std::to_string(t) + "_temp", cases[i].trips[t].temp);
    }
    EXPECT_EQ(LinuxThermalState(sysfs()).zoneState(zone), cases[i].expected) << cases[i].name;
  }
}

TEST_F(SysfsTest, MachineThermalStateIsTheHottestReadableZone) {
  // Without /sys/class/thermal the listing fails and the result is unknown.
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), kThermalUnknown);  // no thermal class
  directory("/sys/class/thermal");
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), kThermalUnknown);  // no zones
  // "gone" does not parse, so this zone is skipped and the machine stays unknown.
  write("/sys/class/thermal/thermal_zone0/temp", "gone");
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), kThermalUnknown);  // none readable
  write("/sys/class/thermal/thermal_zone1/temp", "40000");
  // With no trips the defaults apply: 40000 is below 90000 - 10000, so the zone rates 0.
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), 0);
  // 92000 reaches the default throttle of 90000 but not 100000, so this zone rates 2 and becomes
  // the maximum.
  write("/sys/class/thermal/thermal_zone2/temp", "92000");
  // Ignored because its name does not start with "thermal_zone", although 120000 would rate 3.
  write("/sys/class/thermal/cooling_device0/temp", "120000");  // not a zone
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), 2);
  // A zone file anyone may write is no reading.
  write("/sys/class/thermal/thermal_zone3/temp", "120000", 0666);
  EXPECT_EQ(LinuxThermalState(sysfs()).thermalState(), 2);
}

struct Connector {
  std::string name;
  std::string status;
  std::string enabled;
};

struct DisplayCase {
  const char* name;
  std::vector<Connector> connectors;
  // Compared as sorted lists, because the order of the listed ids is not fixed.
  std::vector<bool> builtin;  // of the online displays, in any order
};

TEST_F(SysfsTest, DisplaysFollowLogindsRuleForExternalConnectors) {
  // The expectations require the following: a panel connector is listed even when disabled; an
  // external one only when enabled and not disconnected, "unknown" counting as present; Virtual
  // and Writeback connectors are never listed.
  const std::vector<DisplayCase> cases = {
      {"panel only", {{"card0-eDP-1", "connected", "enabled"}}, {true}},
      {"panel switched off with the lid", {{"card0-eDP-1", "connected", "disabled"}}, {true}},
      {"HDMI in use",
       {{"card0-eDP-1", "connected", "enabled"}, {"card0-HDMI-A-1", "connected", "enabled"}},
       {true, false}},
      {"HDMI plugged, not enabled",
       {{"card0-eDP-1", "connected", "enabled"}, {"card0-HDMI-A-1", "connected", "disabled"}},
       {true}},
      {"DP unplugged",
       {{"card0-eDP-1", "connected", "enabled"}, {"card0-DP-1", "disconnected", "disabled"}},
       {true}},
      {"unknown status counts",
       {{"card1-LVDS-1", "connected", "enabled"}, {"card1-DVI-D-1", "unknown", "enabled"}},
       {true, false}},
      {"every external type",
       {{"card0-VGA-1", "connected", "enabled"},
        {"card0-DVI-I-1", "connected", "enabled"},
        {"card0-DVI-A-1", "connected", "enabled"},
        {"card0-Composite-1", "connected", "enabled"},
        {"card0-SVIDEO-1", "connected", "enabled"},
        {"card0-Component-1", "connected", "enabled"},
        {"card0-DIN-1", "connected", "enabled"},
        {"card0-HDMI-B-1", "connected", "enabled"},
        {"card0-TV-1", "connected", "enabled"}},
       std::vector<bool>(9, false)},
      {"DSI panel, virtual and writeback ignored",
       {{"card0-DSI-1", "connected", "enabled"},
        {"card0-Virtual-1", "connected", "enabled"},
        {"card0-Writeback-1", "connected", "enabled"}},
       {true}},
      {"no connectors", {}, {}},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each case, because the display reader scans the whole drm class.
    fs::remove_all(root_ + "/sys");
    directory("/sys/class/drm");
    // These entries have no connector files, yet every case expects the listing to succeed, so
    // they must not be taken for connectors.
    write("/sys/class/drm/version", "drm 1.1.0");
    write("/sys/class/drm/card0/dev", "226:0");
    for (const Connector& connector : c.connectors) {
      write("/sys/class/drm/" + connector.name + "/status", connector.status);
      write("/sys/class/drm/" + connector.name + "/enabled", connector.enabled);
    }
    LinuxDisplays displays(sysfs());
    // Preset to 99 so the check proves the call wrote the count. The call with capacity 0 and no
    // buffer is expected to report only the count.
    std::uint32_t count = 99;
    ASSERT_EQ(displays.onlineDisplayList(0, nullptr, &count), 0);
    ASSERT_EQ(count, c.builtin.size());
    // The buffer is one larger than needed; the number listed must still equal the count.
    std::vector<std::uint32_t> ids(count + 1, 0);
    std::uint32_t listed = 0;
    ASSERT_EQ(displays.onlineDisplayList(count + 1, ids.data(), &listed), 0);
    ASSERT_EQ(listed, count);
    std::vector<bool> builtin;
    for (std::uint32_t i = 0; i < listed; ++i) builtin.push_back(displays.isBuiltin(ids[i]));
    std::vector<bool> expected = c.builtin;
    std::sort(builtin.begin(), builtin.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(builtin, expected);
    // Id 0, and an id just past the listed ones, are expected to name no built-in display.
    EXPECT_FALSE(displays.isBuiltin(0));
    EXPECT_FALSE(displays.isBuiltin(listed + 1));
  }
}

TEST_F(SysfsTest, ExternalDisplayCountThroughThePowerLibrary) {
  write("/sys/class/drm/card0-eDP-1/status", "connected");
  write("/sys/class/drm/card0-eDP-1/enabled", "enabled");
  write("/sys/class/drm/card0-DP-2/status", "connected");
  write("/sys/class/drm/card0-DP-2/enabled", "enabled");
  LinuxDisplays displays(sysfs());
  // The eDP panel is built in and DP-2 is external, so exactly one external display is counted.
  EXPECT_EQ(externalDisplayCount(displays), 1);
}

TEST_F(SysfsTest, AFailedConnectorReadFailsTheListing) {
  LinuxDisplays missing(sysfs());
  std::uint32_t count = 0;
  // With no drm class at all, listing returns a nonzero failure instead of an empty list.
  EXPECT_NE(missing.onlineDisplayList(0, nullptr, &count), 0);  // no drm class at all

  write("/sys/class/drm/card0-eDP-1/status", "connected");
  write("/sys/class/drm/card0-eDP-1/enabled", "enabled");
  // A connector whose enabled file is missing fails the whole listing, and through it
  // externalDisplayCount throws PowerError.
  write("/sys/class/drm/card0-HDMI-A-1/status", "connected");  // enabled unreadable
  LinuxDisplays noEnabled(sysfs());
  EXPECT_NE(noEnabled.onlineDisplayList(0, nullptr, &count), 0);
  EXPECT_THROW(externalDisplayCount(noEnabled), PowerError);

  write("/sys/class/drm/card0-HDMI-A-1/enabled", "enabled");
  // Rewritten world-writable, so readText refuses the status file and the listing fails again.
  write("/sys/class/drm/card0-HDMI-A-1/status", "connected", 0666);  // refused
  LinuxDisplays refused(sysfs());
  EXPECT_NE(refused.onlineDisplayList(0, nullptr, &count), 0);
}

struct SupplyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path under power_supply, text
  std::optional<BatteryReading> expected;                  // absent: no information
};

TEST_F(SysfsTest, PowerSuppliesWithoutUPower) {
  const std::vector<SupplyCase> cases = {
      {"on AC",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/capacity", "57"},
        {"BAT0/present", "1"}},
       BatteryReading{56, false}},  // percent of 100, truncated after the division
      {"on battery",
       {{"AC/type", "Mains"},
        {"AC/online", "0"},
        {"BAT0/type", "Battery"},
        {"BAT0/capacity", "10"}},
       BatteryReading{10, true}},
      {"USB-C charger online",
       {{"ucsi-source-psy-1/type", "USB"},
        {"ucsi-source-psy-1/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/capacity", "80"}},
       BatteryReading{80, false}},
      {"a mouse's battery is not the machine's",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"hidpp_battery_0/type", "Battery"},
        {"hidpp_battery_0/scope", "Device"},
        {"hidpp_battery_0/capacity", "5"}},
       BatteryReading{std::nullopt, false}},
      {"absent battery skipped",
       {{"AC/type", "Mains"},
        {"AC/online", "0"},
        {"BAT0/type", "Battery"},
        {"BAT0/present", "0"},
        {"BAT0/capacity", "50"},
        {"BAT1/type", "Battery"},
        {"BAT1/capacity", "30"}},
       BatteryReading{30, true}},
      {"absurd capacity is no percent",
       {{"BAT0/type", "Battery"}, {"BAT0/capacity", "250"}},
       BatteryReading{std::nullopt, true}},
      {"desktop on mains",
       {{"AC/type", "Mains"}, {"AC/online", "1"}},
       BatteryReading{std::nullopt, false}},
      {"nothing readable", {{"weird/type", "Mains"}}, std::nullopt},
      {"empty class", {}, std::nullopt},
  };
  for (const SupplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/sys");
    directory("/sys/class/power_supply");
    for (const auto& [path, text] : c.files) write("/sys/class/power_supply/" + path, text);
    LinuxPowerSources sources(sysfs());
    // fromSysfs is checked directly. Its result is then served through a PowerSources that returns
    // it unchanged, so batteryReading in the power library interprets it.
    const std::optional<PowerSourcesInfo> info = sources.fromSysfs();
    ASSERT_EQ(info.has_value(), c.expected.has_value());
    if (!info) continue;
    // A local PowerSources whose copyInfo returns the captured info every time.
    class Fixed : public PowerSources {
     public:
      explicit Fixed(PowerSourcesInfo info) : info_(std::move(info)) {}
      std::optional<PowerSourcesInfo> copyInfo() override { return info_; }

     private:
      PowerSourcesInfo info_;
    } fixed(*info);
    EXPECT_EQ(batteryReading(fixed), *c.expected);
  }
  fs::remove_all(root_ + "/sys");
  // With no power_supply class at all the result is absent.
  EXPECT_EQ(LinuxPowerSources(sysfs()).fromSysfs(), std::nullopt);  // no class at all
}

// The expectations read capabilities/sw as space-separated words with the last word lowest. Only
// bit 0 of that last word (the lid switch) counts, so "2" (bit 1) and "1 0" are false and "0 21"
// is true. An ACPI lid state file is enough by itself.
TEST_F(SysfsTest, LidSwitchFromInputCapabilitiesOrAcpi) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool expected;
  } cases[] = {
      {"nothing", {}, false},
      {"power button only", {{"/sys/class/input/input1/capabilities/sw", "0"}}, false},
      {"tablet mode only", {{"/sys/class/input/input1/capabilities/sw", "2"}}, false},
      {"lid switch", {{"/sys/class/input/input0/capabilities/sw", "1"}}, true},
      {"lid among others", {{"/sys/class/input/input3/capabilities/sw", "0 21"}}, true},
      {"bit in a higher word only", {{"/sys/class/input/input3/capabilities/sw", "1 0"}}, false},
      {"not an input device", {{"/sys/class/input/event0/capabilities/sw", "1"}}, false},
      {"ACPI lid button", {{"/proc/acpi/button/lid/LID0/state", "state:      open"}}, true},
  };
  for (const auto& c : cases) {
    // Both trees are removed before each case, so files from an earlier case cannot make a later
    // one detect a lid.
    fs::remove_all(root_ + "/sys");
    fs::remove_all(root_ + "/proc");
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(LinuxPowerRegistry(sysfs()).hasLidSwitch(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dravik::platform::linuxhost
