#pragma once

#include <span>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// The headers with which every answer guards the page, chosen once at
/// start-up. A server without a login and without TLS sends only the two
/// that forbid framing, and those only on HTML answers.
enum class SecurityHeaders {
  none,  ///< only no framing, on HTML answers
  /// With a login over plain HTTP: no framing; scripts, styles and
  /// connections from the page's own origin only; no caching, no referrer,
  /// no sniffing.
  http,
  /// Under TLS, with or without a login: the same, and browsers are told to
  /// come back over HTTPS only.
  https,
};

/// The set for a server with or without a login and TLS.
SecurityHeaders SecurityHeadersFor(bool login, bool tls);

/// One header field.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

/// The fields of a set, in the order they are sent.
std::span<const HeaderField> SecurityHeaderFields(SecurityHeaders which);

/// Puts the fields of a set on an answer, each replacing any field of its
/// name; an HTML answer (by its Content-Type, so set that first) gets
/// `X-Frame-Options: DENY` and `Content-Security-Policy: frame-ancestors
/// 'none'` in every set, the full policy holding the same.
void AddSecurityHeaders(http::fields& fields, SecurityHeaders which);

}  // namespace xterm
