#pragma once
// One mail domain's view of the mail logs: the lines about its own addresses and the host's
// service state lines, nothing about another domain's addresses, logins or clients.

#include <string>

namespace drovanel::agent {

// Keeps of `text` (whole lines of Postfix, Dovecot and OpenDKIM logs, one file or several) the
// lines that belong to `domain`:
// - Postfix and OpenDKIM lines of a message (by its queue id) whose sender or a recipient is of
//   the domain, when every address in the line is of the domain;
// - other lines that name addresses, all of them of the domain (Dovecot's user=<…>, a rejected
//   recipient);
// - the services' own state lines (started, reloaded, stopping), which name no address or client.
std::string filterLogForDomain(const std::string& text, const std::string& domain);

}  // namespace drovanel::agent
