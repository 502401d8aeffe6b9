#pragma once
// Text helpers of the HTTP layer: percent-decoding of request values, the
// encoding of cookie values, RFC 822 dates, HTML escaping of values written
// into pages, and the reading of Accept-Encoding.
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace vexo {

// "%xx" sequences (two hexadecimal digits) become bytes; a "%" not followed by
// two hexadecimal digits is kept as it is.
std::string PercentDecode(std::string_view s);
// One piece of a query string or url-encoded form: "+" becomes a blank, then
// PercentDecode.
std::string DecodeFormValue(std::string_view s);

// A value for a URL query: every byte but A-Z a-z 0-9 - _ . ~ becomes "%" and two
// upper-case hexadecimal digits; DecodeFormValue reads it back.
std::string UrlEncode(std::string_view s);

// A cookie value as Set-Cookie carries it: "%" and two upper-case hexadecimal
// digits for bytes 0..32, 127..255 and " % < > [ \ ] ^ ` { | }; every other byte
// (";" "=" "," "/" included) passes unchanged.
std::string EncodeCookieValue(std::string_view s);

// "Sun, 6 Dec 2026 17:04:57 +0100": a local date-time with the zone offset that
// applied at that moment.
std::string FormatRfc822Date(TDateTime local);
// The same for a given offset from UTC in minutes (east positive).
std::string FormatRfc822Date(TDateTime local, int utcOffsetMinutes);

// Escapes & < > ' and the double quote for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

// JSON text made safe inside an HTML script element: every "<", ">" and "&" (which
// JSON allows only inside strings) becomes its \u escape, so no value can end the
// script ("</script>") or open a comment ("<!--").
std::string ScriptSafeJson(std::string_view json);
// Text as a JSON string literal that is safe inside an HTML script element; bytes
// that are not UTF-8 become U+FFFD.
std::string ScriptJsonString(const std::string& text);

// Whether an Accept-Encoding value (lower case) admits gzip: a listed "gzip" (or
// "x-gzip") coding whose q-value is not 0.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace vexo
