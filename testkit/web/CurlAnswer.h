#pragma once
// An HTTP exchange as curl (the independent peer) sees it: status, headers,
// Set-Cookie values and body.
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "testkit/TestKit.h"

namespace vexo::webtest {

// One answer as curl saw it.
struct TAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins
  std::vector<std::string> cookies;            // Set-Cookie values in order
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // The value a Set-Cookie gives the cookie, or "<none>" when it is not set.
  std::string Cookie(const std::string& name) const {
    for (const auto& c : cookies)
      if (c.compare(0, name.size() + 1, name + "=") == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return "<none>";
  }
};

inline TAnswer Curl(const std::string& args) {
  testkit::TTempDir tmp;
  std::string head = tmp / "head", body = tmp / "body";
  auto r = testkit::RunCommand("curl -s --max-time 60 -D " + testkit::ShellQuote(head) + " -o " + testkit::ShellQuote(body) + " " + args);
  EXPECT_EQ(r.exitCode, 0) << args << "\n" << r.output;
  TAnswer a;
  std::string text = testkit::ReadFile(head);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    // An interim answer ("100 Continue" to curl's Expect on a large upload) comes
    // first: the status is that of the answer after it.
    if (line.compare(0, 5, "HTTP/") == 0 && a.status / 100 <= 1) {
      a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "set-cookie") a.cookies.push_back(value);
    a.headers[name] = value;
  }
  a.body = testkit::ReadFile(body);
  return a;
}

// Logs the account in through the login form (test accounts have the password
// "pw-" + login); its session cookie.
inline std::string LoginCookie(const std::string& base, const std::string& login) {
  TAnswer answer = Curl("--data-urlencode loginname=" + login + " --data-urlencode passwd=pw-" + login + " " +
                        testkit::ShellQuote(base + "login/verify"));
  EXPECT_EQ(answer.status, 303) << login;
  return answer.Cookie("vexoserverid");
}

// How often what occurs in text (occurrences that do not overlap).
inline int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A GET of base + path with the session cookie.
inline TAnswer GetWithCookie(const std::string& base, const std::string& path, const std::string& cookie) {
  return Curl("-H " + testkit::ShellQuote("Cookie: vexoserverid=" + cookie) + " " + testkit::ShellQuote(base + path));
}

// The texts of the <td> cells of each table row that has any, as the page wrote them.
inline std::vector<std::vector<std::string>> TableCells(const std::string& html) {
  std::vector<std::vector<std::string>> rows;
  for (size_t tr = html.find("<tr>"); tr != std::string::npos; tr = html.find("<tr>", tr + 4)) {
    const size_t end = html.find("</tr>", tr);
    std::vector<std::string> cells;
    for (size_t td = html.find("<td", tr); td != std::string::npos && td < end; td = html.find("<td", td + 3)) {
      const size_t open = html.find('>', td) + 1;
      cells.push_back(html.substr(open, html.find("</td>", open) - open));
    }
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

}  // namespace vexo::webtest
