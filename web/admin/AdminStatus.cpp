/*
 * Turns the text of Linux /proc files and the host's interface list into plain structs, and turns
 * figures and log lines into HTML fragments. ReadProcFile delivers a whole file as text, which the
 * Parse functions take apart; their counters go through ProcNumber, so a malformed one throws.
 * Processor usage needs two samples in time order, both parsed by ParseCpuStat and then compared
 * by CpuUsageBetween. The shared state is the source settings behind StatusSources and the
 * receiver counter, which a mutex guards.
 */
#include "web/admin/AdminStatus.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

// The whole word has to be consumed, so "12x" is refused although stoll would accept its leading
// digits.
int64_t ProcNumber(const std::string& word, const std::string& what) {
  if (word.empty()) throw std::runtime_error("Missing value in " + what);
  size_t used = 0;
  int64_t v = 0;
  try {
    v = std::stoll(word, &used);
  } catch (const std::exception&) {
    // A failed conversion or an out-of-range number leaves a count that can't equal the length of
    // a non-empty word, so it ends in the same exception as trailing characters do.
    used = 0;
  }
  if (used != word.size()) throw std::runtime_error("\"" + word + "\" is not a valid integer value (" + what + ")");
  return v;
}

std::mutex gReceiverLock;
std::function<int()> gReceiverCounter;

}  // namespace

std::string FreeSpaceBarState(int freePercent) {
  if (freePercent > 10) return "progress-normal";
  if (freePercent > 5) return "progress-prewarning";
  return "progress-warning";
}

// nearbyint follows the current floating-point rounding mode; ties go to the even neighbour only
// while that mode is the default one.
int RoundPercent(double value) { return static_cast<int>(std::nearbyint(value)); }

std::string ProgressBar(const std::string& stateClass, int widthPercent) {
  return "<div class=\"progress-bar " + stateClass + "\" style=\"width: " + std::to_string(widthPercent) +
         "%\"></div>";
}

// The first seven counters are required and the eighth is optional; columns after it are ignored.
TCpuTimes ParseCpuStatLine(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;  // "cpu" or "cpuN"
  int64_t* fields[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  TCpuTimes t;
  fields[0] = &t.User;
  fields[1] = &t.Nice;
  fields[2] = &t.System;
  fields[3] = &t.Idle;
  fields[4] = &t.IOWait;
  fields[5] = &t.IRQ;
  fields[6] = &t.SoftIRQ;
  for (int64_t* f : fields) {
    // At the end of the line the extraction leaves the string untouched. Without the clear, a
    // missing column would silently repeat the number before it instead of throwing.
    word.clear();
    in >> word;
    *f = ProcNumber(word, "/proc/stat");
  }
  word.clear();
  if (in >> word) t.Steal = ProcNumber(word, "/proc/stat");
  // Waiting for I/O counts as idle time. With idle 30 and iowait 40 the idle total is 70.
  t.IdleTotal = t.Idle + t.IOWait;
  t.SystemTotal = t.System + t.IRQ + t.SoftIRQ + t.Steal;
  t.Total = t.User + t.Nice + t.SystemTotal + t.IdleTotal;
  return t;
}

std::vector<TCpuTimes> ParseCpuStat(const std::string& text, int maxLines) {
  std::vector<TCpuTimes> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) continue;
    // Tested before the line is parsed, so a limit of 0 gives an empty result and a negative one
    // never stops the loop.
    if (maxLines >= 0 && static_cast<int>(out.size()) >= maxLines) break;
    out.push_back(ParseCpuStatLine(line));
  }
  return out;
}

std::vector<TCpuUsage> CpuUsageBetween(const std::vector<TCpuTimes>& first, const std::vector<TCpuTimes>& second) {
  std::vector<TCpuUsage> out;
  // Samples are paired by position; lines that only one of them has are left out.
  const size_t count = std::min(first.size(), second.size());
  // Index 0 is the summary line whenever processor lines follow it, so it is shown only when it
  // stands alone.
  const size_t start = count > 1 ? 1 : 0;
  for (size_t i = start; i < count; ++i) {
    int64_t total = second[i].Total - first[i].Total;
    // Equal samples have differences of 0 everywhere, and dividing those by 1 yields 0 percent.
    if (total == 0) total = 1;
    TCpuUsage u;
    u.UserPercent =
        RoundPercent(static_cast<double>((second[i].User - first[i].User) + (second[i].Nice - first[i].Nice)) * 100.0 /
                     static_cast<double>(total));
    u.SystemPercent =
        RoundPercent(static_cast<double>(second[i].System - first[i].System) * 100.0 / static_cast<double>(total));
    out.push_back(u);
  }
  return out;
}

TMemInfo ParseMemInfo(const std::string& text) {
  TMemInfo m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    // The key is compared whole, colon included, so "SwapCached:" doesn't land in Cached. Values
    // of other keys are not checked at all.
    int64_t* target = key == "MemTotal:"    ? &m.MemTotal
                      : key == "MemFree:"   ? &m.MemFree
                      : key == "Cached:"    ? &m.Cached
                      : key == "Buffers:"   ? &m.Buffers
                      : key == "SwapTotal:" ? &m.SwapTotal
                      : key == "SwapFree:"  ? &m.SwapFree
                                            : nullptr;
    if (target) *target = ProcNumber(value, "/proc/meminfo");
  }
  return m;
}

TLoadInfo ParseLoadAvg(const std::string& text) {
  TLoadInfo l;
  long long running = 0, total = 0, pid = 0;
  // sscanf returns how many fields it converted; anything short of all six is refused.
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lld/%lld %lld", &l.Load1, &l.Load5, &l.Load15, &running, &total, &pid) !=
      6)
    throw std::runtime_error("Unable to read /proc/loadavg");
  l.Running = running;
  l.Total = total;
  l.LastPid = pid;
  return l;
}

TCacheBar ImageCacheBar(int64_t usedMiB, int64_t maxMiB) {
  TCacheBar bar;
  // A cache without a maximum counts as full once it holds anything.
  double use = maxMiB > 0 ? static_cast<double>(usedMiB) * 100.0 / static_cast<double>(maxMiB) : (usedMiB > 0 ? 130 : 0);
  bar.UsePercent = std::min(130, RoundPercent(use));
  bar.State = bar.UsePercent < 100 ? "progress-normal" : bar.UsePercent < 110 ? "progress-prewarning" : "progress-warning";
  // Scales the capped range of 0 to 130 onto a width of 0 to 100: a use of 99 gives 76, and 130
  // fills the bar.
  bar.Width = RoundPercent(bar.UsePercent / 1.3);
  return bar;
}

// The system list holds a separate entry for each address, so entries are merged by interface
// name. A failed query returns an empty list rather than throwing.
std::vector<TNetInterface> GetNetworkInterfaces() {
  std::vector<TNetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The returned reference is valid only until the next push_back, which is why the loop looks the
  // entry up again for each address.
  auto find = [&](const char* name) -> TNetInterface& {
    for (auto& i : out)
      if (i.Name == name) return i;
    out.push_back(TNetInterface{name, {}, ""});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // Looked up before the address check, so an interface without any address is still listed.
    TNetInterface& entry = find(a->ifa_name);
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      char host[NI_MAXHOST];
      socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (getnameinfo(a->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
        std::string text = host;
        size_t scope = text.find('%');  // "fe80::1%eth0" lists the address alone
        if (scope != std::string::npos) text.resize(scope);
        entry.Addresses.push_back(text);
      }
    } else if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      // sll_addr has room for 8 bytes, whatever length the entry states.
      for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
        char part[4];
        std::snprintf(part, sizeof(part), i ? ":%02x" : "%02x", ll->sll_addr[i]);
        mac += part;
      }
      entry.HardwareAddress = mac;
    }
  }
  // Names and addresses have been copied into strings by now, so nothing in the result points into
  // the list.
  freeifaddrs(list);
  return out;
}

// The marks are tried from Error down to Info, so a line with several gets the most severe class.
std::string LogLineHtml(const std::string& line) {
  const char* cls = line.find("[Error") != std::string::npos     ? "<p class=\"bg-danger\">"
                    : line.find("[Warning") != std::string::npos ? "<p class=\"bg-warning\">"
                    : line.find("[Info") != std::string::npos    ? "<p class=\"bg-info\">"
                                                                 : "<p >";
  return std::string(cls) + HtmlEscape(line) + "</p>\n";
}

std::string FormatThousands(double value, char separator) {
  const bool negative = value < 0;
  std::string digits = std::to_string(static_cast<long long>(std::llround(std::fabs(value))));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever the number of digits still to come is a multiple of three:
    // 1234567 is split before the 2 and before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0 && separator) out += separator;
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

// Values are appended as they are and not scanned again, so a percent sign inside a value can't
// start another field.
std::string FillFormat(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A field: optional precision, then one conversion letter.
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '.' || std::isdigit(static_cast<unsigned char>(format[j])))) ++j;
    if (j < format.size() && std::isalpha(static_cast<unsigned char>(format[j]))) {
      if (next < values.size()) out += values[next];
      // Advances even when the values have run out, so every later field stays empty too.
      ++next;
      // Leaves i on the conversion letter; the loop's own increment then steps past it.
      i = j;
    } else {
      out += '%';
    }
  }
  return out;
}

// Every call returns the same object, so a changed ProcDir takes effect from the next ReadProcFile
// on.
TStatusSources& StatusSources() {
  static TStatusSources sources;
  return sources;
}

void SetEventReceiverCounter(std::function<int()> counter) {
  std::lock_guard<std::mutex> g(gReceiverLock);
  gReceiverCounter = std::move(counter);
}

// The counter runs with the lock held, so once SetEventReceiverCounter returns, the previous
// counter is no longer running. A counter must not call either function itself, since the mutex
// isn't recursive.
int EventReceiverCount() {
  std::lock_guard<std::mutex> g(gReceiverLock);
  return gReceiverCounter ? gReceiverCounter() : 0;
}

std::string ReadProcFile(const std::string& name) {
  // The name is appended directly, so ProcDir has to end with a slash.
  const std::string path = StatusSources().ProcDir + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Unable to read " + path);
  std::ostringstream text;
  // Copies up to the end of the stream without asking for a size, because files below /proc
  // commonly report a size of 0.
  text << in.rdbuf();
  return text.str();
}

}  // namespace vexo
