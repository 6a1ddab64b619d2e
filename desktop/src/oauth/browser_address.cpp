/*
 * Derives the sign-in tenant from the API base and builds the address handed to the browser.
 * Boost.URL is used only to parse the page and check its scheme and host. The three parameters are
 * then appended as plain text, in front of any fragment.
 */
#include "oauth/browser_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/http_transport.hpp"
#include "util/ascii.hpp"

namespace qm::oauth {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

} // namespace

std::string tenant_for_api_base(std::string_view api_base) {
    if (api_base.ends_with("/api")) api_base.remove_suffix(4);
    auto parsed = boost::urls::parse_uri(api_base);
    // A relative base or a bare word has no authority, so it falls back to the default tenant.
    if (!parsed || !parsed->has_authority()) return std::string(kDefaultTenant);
    // Hosts compare without case; the address the service sees is the lower-case one.
    return lower(parsed->host());
}

Result<std::string, std::string> google_browser_address(std::string_view page,
                                                        std::string_view tenant, std::uint16_t port,
                                                        std::string_view challenge) {
    auto parsed = boost::urls::parse_uri(page);
    if (!parsed) return unexpected("địa chỉ đăng nhập không hợp lệ (" + std::string(page) + ")");
    const std::string scheme = lower(parsed->scheme());
    if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
        return unexpected("địa chỉ đăng nhập không hợp lệ (" + std::string(page) + ")");
    std::string address = std::string(parsed->buffer());
    // The form encoding of the three values, appended as text: Boost.URL would re-encode '+'.
    std::string fragment;
    // The fragment is split off here and put back at the end, so that the new parameters land in
    // the query and not after '#'.
    if (auto hash = address.find('#'); hash != std::string::npos) {
        fragment = address.substr(hash);
        address.resize(hash);
    }
    // Without a '?', a query is opened. A query that already ends in '?' or '&' gets no extra
    // separator. For example, "p?a=1" becomes "p?a=1&tenant=...".
    if (address.find('?') == std::string::npos) {
        address += '?';
    } else if (!address.ends_with('?') && !address.ends_with('&')) {
        address += '&';
    }
    address += "tenant=" + http::form_encode(tenant);
    address += "&desktop_port=" + std::to_string(port);
    address += "&desktop_challenge=" + http::form_encode(challenge);
    return address + fragment;
}

} // namespace qm::oauth
