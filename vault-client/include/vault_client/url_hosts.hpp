// The hosts of addresses, as the link's site rules and the account's
// candidate ranking both read them: libcurl's URL API for parsing, libidn2
// for internationalised names, libpsl for registrable domains. IP hosts are
// told apart before any public-suffix lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace browser_fill {

// The host of an absolute URL of any scheme: ASCII lower case, an
// internationalised name in punycode, an IPv6 address in brackets. None when
// the text does not parse as a URL or has no host.
std::optional<std::string> url_host(std::string_view url);

// The canonical text of an IP host (dotted decimal, or an IPv6 address in
// brackets); none for a host name.
std::optional<std::string> ip_host_text(std::string_view host);

// The public suffix of a lower-case ASCII host name plus one label; none when
// the name is a public suffix itself.
std::optional<std::string> registrable_domain_of(std::string_view host);

}  // namespace browser_fill
