/*
 * Accepts a link for the system browser only when it parses as a URI, uses https and has a
 * non-empty registered host name. After normalising, that host must be on the configured list, and
 * the normalised text is what is returned.
 */
#include "commands/external_link.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "config/app_config.hpp"
#include "forwarder/direct_list.hpp"

namespace qm::commands {

// The service's own domain must stay first in the allowed hosts.
static_assert(config::kExternalLinkHosts[0] == kServiceDomain);

Result<std::string, LinkRefusal> check_external_link(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(LinkRefusal::Invalid);
    if (parsed->scheme_id() != boost::urls::scheme::https)
        return std::unexpected(LinkRefusal::NotAllowed);
    // "https:host" and "https:///host" are links only after a browser's repair.
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::unexpected(LinkRefusal::Invalid);
    boost::urls::url link(*parsed);
    link.normalize();
    // IP literals are refused; only host names are compared with the list.
    if (link.host_type() != boost::urls::host_type::name)
        return std::unexpected(LinkRefusal::NotAllowed);
    const std::string host = link.host_name();
    if (std::ranges::find(config::kExternalLinkHosts, host) == config::kExternalLinkHosts.end())
        return std::unexpected(LinkRefusal::NotAllowed);
    return std::string(link.buffer());
}

} // namespace qm::commands
