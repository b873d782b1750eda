#pragma once
// One mail domain's view of the mail logs: the lines about its own addresses and the host's
// service state lines, nothing about another domain's addresses, logins or clients.

#include <set>
#include <string>

namespace drovanel::agent {

// Keeps of `text` (whole lines of Postfix, Dovecot and OpenDKIM logs, one file or several) the
// lines that belong to `domain`, and of those only lines that name no address of another of the
// host's mail domains (`hosted`; a login or an address of another tenant):
// - Postfix and OpenDKIM lines of a message (by its queue id) whose sender or a recipient is of
//   the domain;
// - other lines that name an address of the domain (Dovecot's user=<…>, a rejected recipient);
// - the services' own state lines (started, reloaded, stopping), which name no address or client.
std::string filterLogForDomain(const std::string& text, const std::string& domain, const std::set<std::string>& hosted);

}  // namespace drovanel::agent
