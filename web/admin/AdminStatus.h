#pragma once
// The figures of the server status page, read from the Linux files below /proc
// (a folder tests replace) and the host's network interfaces, and the HTML of the
// bars and log lines. Everything here is a plain function of its input except the
// readers, which throw ERuntime-style exceptions for a missing file or a value that
// is not a number, so that the page reports the failure instead of showing zeros.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexo {

// Free share of a disk, the memory or the swap: above 10 "progress-normal", 6 to 10
// "progress-prewarning", 5 or below "progress-warning".
std::string FreeSpaceBarState(int freePercent);
// Rounds half to even, as every percentage of the status page.
int RoundPercent(double value);
// One "progress" bar element.
std::string ProgressBar(const std::string& stateClass, int widthPercent);

struct TCpuTimes {
  int64_t User = 0, Nice = 0, System = 0, Idle = 0, IOWait = 0, IRQ = 0, SoftIRQ = 0, Steal = 0;
  int64_t IdleTotal = 0, SystemTotal = 0, Total = 0;
};
// One "cpu..." line of /proc/stat; throws for a missing or non-numeric counter.
TCpuTimes ParseCpuStatLine(const std::string& line);
// The "cpu" lines of a /proc/stat text, at most maxLines of them (-1: all).
std::vector<TCpuTimes> ParseCpuStat(const std::string& text, int maxLines = -1);
struct TCpuUsage {
  int UserPercent = 0;    // user and nice
  int SystemPercent = 0;  // the system counter alone
};
// The usage of each shown processor between two samples: the per-processor lines
// when there are any, else the summary line.
std::vector<TCpuUsage> CpuUsageBetween(const std::vector<TCpuTimes>& first, const std::vector<TCpuTimes>& second);

// The /proc/meminfo figures in kB, read as 64-bit numbers; a missing key stays 0.
struct TMemInfo {
  int64_t MemTotal = 0, MemFree = 0, Cached = 0, Buffers = 0, SwapTotal = 0, SwapFree = 0;
};
TMemInfo ParseMemInfo(const std::string& text);

struct TLoadInfo {
  double Load1 = 0, Load5 = 0, Load15 = 0;
  int64_t Running = 0, Total = 0, LastPid = 0;
};
// The first line of /proc/loadavg ("%f %f %f %d/%d %d"); throws when it does not match.
TLoadInfo ParseLoadAvg(const std::string& text);

// The image-cache bar: use percentage capped at 130, its state class and width.
struct TCacheBar {
  int UsePercent = 0;
  std::string State;
  int Width = 0;
};
TCacheBar ImageCacheBar(int64_t usedMiB, int64_t maxMiB);

struct TNetInterface {
  std::string Name;
  std::vector<std::string> Addresses;  // in the order the system lists them
  std::string HardwareAddress;         // "aa:bb:..."; empty when there is none
};
// The host's interfaces with their IPv4 and IPv6 addresses (getifaddrs).
std::vector<TNetInterface> GetNetworkInterfaces();

// A log line as the log pages show it: escaped, in a paragraph whose class follows
// the level name in brackets ("[Error", "[Warning", "[Info").
std::string LogLineHtml(const std::string& line);

// Number with the thousands separator and no decimals ("%.0n").
std::string FormatThousands(double value, char separator);
// Replaces the %s, %d, %f and %.0n fields of a (translated) format with the given
// texts in order and "%%" with "%"; fields without a value become empty. A
// translation can thus never make the page read beyond its arguments.
std::string FillFormat(const std::string& format, const std::vector<std::string>& values);

// Where the status page reads its files ("/proc/" unless a test sets another folder).
struct TStatusSources {
  std::string ProcDir = "/proc/";
  // The pause between the two CPU samples (250 ms).
  std::function<void(int ms)> Sleep;
};
TStatusSources& StatusSources();
// The notification hub's receiver count, from the counter the server program sets
// while its hub runs (none: 0). Thread-safe.
void SetEventReceiverCounter(std::function<int()> counter);
int EventReceiverCount();
std::string ReadProcFile(const std::string& name);

}  // namespace vexo
