#include "xterm/http/security_headers.h"

#include "xterm/base/ascii.h"

namespace xterm {
namespace {

// Scripts, styles and connections (ws: and wss: included) come from the
// page's own origin only, and nothing else loads at all. Styles may also be
// inline: the terminal widget writes its own style elements at run time.
// No other site may frame the page, which would let it trick a logged-in
// user into typing into a live shell.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The HTTPS set is the HTTP set and one more field.
constexpr HeaderField kFields[] = {
    {"Content-Security-Policy", kPolicy},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Strict-Transport-Security", "max-age=31536000"},
};

// What every HTML answer carries, in whichever set: no other site may frame
// a page, logged in or not (the full policy above holds the same).
constexpr HeaderField kNoFraming[] = {
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
};

bool IsHtml(std::string_view contentType) {
  constexpr std::string_view html = "text/html";
  return contentType.size() >= html.size() && EqualsIgnoringCase(contentType.substr(0, html.size()), html);
}

}  // namespace

SecurityHeaders SecurityHeadersFor(bool login, bool tls) {
  if (tls) return SecurityHeaders::https;
  return login ? SecurityHeaders::http : SecurityHeaders::none;
}

std::span<const HeaderField> SecurityHeaderFields(SecurityHeaders which) {
  switch (which) {
    case SecurityHeaders::none:
      return {};
    case SecurityHeaders::http:
      return std::span(kFields).first(std::size(kFields) - 1);
    case SecurityHeaders::https:
      return kFields;
  }
  return {};
}

void AddSecurityHeaders(http::fields& fields, SecurityHeaders which) {
  for (const HeaderField& field : SecurityHeaderFields(which)) fields.set(field.name, field.value);
  if (which == SecurityHeaders::none && IsHtml(fields[http::field::content_type])) {
    for (const HeaderField& field : kNoFraming) fields.set(field.name, field.value);
  }
}

}  // namespace xterm
