#pragma once
// What the panel and the agent say to each other, defined once for both programs: the command
// the panel writes on the agent's standard input, and the JSON documents the agent prints for
// the functions whose output the panel reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/filter.hpp"
#include "platform/error.hpp"

namespace drovanel::contract {

// One command for the agent: {"fn":...,"args":[...],"local":true,"check":true}.
struct Command {
  std::string fn;
  std::vector<std::string> args;
  // Set by the panel's own setup run on this host.
  bool local = false;
  // Check mode: the agent prints the changes it would make and changes nothing.
  bool check = false;
};

// The compact JSON the agent reads: keys fn, args, local and check (each flag only when true),
// args always an array, <, >, &, U+2028 and U+2029 escaped, each byte that is not valid UTF-8
// as \ufffd.
std::string encode(const Command& cmd);
// The command as the agent reads it; a wrong shape is an error naming what is wrong.
Result<Command> parseCommand(std::string_view json);

// listUsers <domain>
struct Mailbox {
  std::string address;
  std::string user;
  std::uint64_t size_bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t quota_mb = 0;    // 0: no quota
  std::uint64_t used_bytes = 0;  // what the quota counts
};
struct UserList {
  std::string domain;
  std::vector<Mailbox> users;
};

// One certificate as getCertificates describes it. A file that cannot be read carries only
// name, path and error.
struct CertificateRecord {
  std::string name;
  std::string path;
  std::optional<std::string> error;
  std::string names;  // the certificate's names, ", "-separated
  std::string issuer;
  bool self_signed = false;
  std::string not_before;  // RFC 3339
  std::string not_after;
  long days_left = 0;
  std::string used_by;
};
// getCertificates <domain> <subdomain>
struct CertificateList {
  std::string domain;
  std::string host;
  std::vector<CertificateRecord> certificates;
};

// healthcheck
struct ServiceState {
  std::string name;
  std::string state;  // "running", "stopped" or "failed" (it should run and does not)
};
struct PortState {
  int port = 0;
  std::string name;
  bool listening = false;
};
struct DiskState {
  std::string path;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  int free_percent = 0;
};
struct CertificateHealth {
  std::string name;
  long days_left = 0;
  std::string not_after;
  bool self_signed = false;
};
struct DkimHealth {
  std::string domain;
  std::string selector;
  bool key_present = false;
};
struct Healthcheck {
  bool ok = false;
  std::string checked_at;
  std::vector<ServiceState> services;
  std::vector<PortState> ports;
  std::uint64_t queue_size = 0;
  std::optional<DiskState> disk;  // printed as disk_path, disk_free_bytes, ...
  std::vector<CertificateHealth> certificates;
  std::vector<DkimHealth> dkim;
  // Mailboxes that reached their send limit in the last day, newest first.
  std::vector<SendLimitHit> send_limit_hits;
  // Virus scanning, while the administrator has it on.
  std::optional<AntivirusState> antivirus;
};

// getDkimRecord <domain>: the TXT record <selector>._domainkey.<domain> and its text.
struct DkimRecord {
  std::string domain;
  std::string selector;
  std::string name;
  std::string value;
};

// What a command changes (check mode prints it; a run reports it the same way).
struct PlannedChange {
  std::string kind;    // "directory", "file", "move", "key", "postconf", "master.cf", "service", ...
  std::string target;  // a path, a parameter or a service name
  std::string action;  // "create", "update", "owner/mode", "reload", "restart", "start", ...
};
struct PlanReport {
  std::string fn;
  bool changed = false;
  std::vector<PlannedChange> changes;
};

// Each document printed as the agent prints it (one line of compact JSON, keys in this order)
// and read back; a document of the wrong shape is an error.
std::string print(const UserList& doc);
std::string print(const CertificateList& doc);
std::string print(const Healthcheck& doc);
std::string print(const DkimRecord& doc);
std::string print(const PlanReport& doc);

// The same documents as JSON values, for embedding in an answer.
nlohmann::ordered_json toJson(const UserList& doc);
nlohmann::ordered_json toJson(const CertificateList& doc);
nlohmann::ordered_json toJson(const Healthcheck& doc);
nlohmann::ordered_json toJson(const DkimRecord& doc);
nlohmann::ordered_json toJson(const PlanReport& doc);

Result<UserList> parseUserList(std::string_view json);
Result<CertificateList> parseCertificateList(std::string_view json);
Result<Healthcheck> parseHealthcheck(std::string_view json);
Result<DkimRecord> parseDkimRecord(std::string_view json);
Result<PlanReport> parsePlanReport(std::string_view json);

}  // namespace drovanel::contract
