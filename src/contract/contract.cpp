/*
 * Encodes the agent's Command as JSON by hand and parses it back, and converts the agent's
 * documents (user list, certificate list, health check, DKIM record, plan report) to and from
 * ordered JSON. encode builds its text through appendJSONString, so arbitrary bytes in fn or args
 * still give valid JSON. parseCommand checks each key itself and returns an Error per problem. The
 * document parsers run inside readDocument, where any missing key or wrong type thrown by nlohmann
 * becomes an Error naming the document.
 */
#include "contract/contract.hpp"

#include <fmt/format.h>

namespace drovanel::contract {

using ordered_json = nlohmann::ordered_json;

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Continuation bytes default to 0x80..0xBF; the bounds check makes a sequence cut off at the end
  // of s invalid.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  // After 0xE0 the second byte must be at least 0xA0, which rejects overlong three-byte forms.
  if (b == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // After 0xED the second byte stops at 0x9F, excluding the surrogates U+D800..U+DFFF.
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  // After 0xF0 the second byte must be at least 0x90, rejecting overlong four-byte forms.
  if (b == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // After 0xF4 the second byte stops at 0x8F, so nothing past U+10FFFF passes.
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // Lone continuation bytes and 0xF5..0xFF start no sequence.
  return 0;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // <, > and & never appear literally in the output.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are written as escapes rather than as raw bytes.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

// Reads a document with nlohmann's typed access; a missing key or a value of the wrong type is
// an error naming the document, never an exception past this file.
template <class T, class Read>
Result<T> readDocument(std::string_view json, std::string_view what, Read read) {
  // Parsing with exceptions off; only the reading below can throw.
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(fmt::format("{}: not a JSON object", what));
  try {
    T out;
    // read fills out through at() and get_to, which throw on a missing key or a mismatched type.
    read(doc, out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("{}: {}", what, e.what()));
  }
}

// at throws out_of_range for a missing key and get_to throws type_error for a wrong type;
// readDocument catches both.
template <class V>
void field(const ordered_json& j, const char* key, V& into) {
  j.at(key).get_to(into);
}

}  // namespace

// Keys come in a fixed order and a flag is written only when true; for example fn "x", args {"a"}
// with local set gives {"fn":"x","args":["a"],"local":true}.
std::string encode(const Command& cmd) {
  std::string out = "{\"fn\":";
  appendJSONString(out, cmd.fn);
  out += ",\"args\":[";
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, cmd.args[i]);
  }
  out += ']';
  if (cmd.local) out += ",\"local\":true";
  if (cmd.check) out += ",\"check\":true";
  out += '}';
  return out;
}

// Uses find instead of at, so nothing throws; each problem returns its own message.
Result<Command> parseCommand(std::string_view json) {
  ordered_json doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("command is not a JSON object");
  Command cmd;
  auto fn = doc.find("fn");
  if (fn == doc.end() || !fn->is_string()) return Error("command has no function name (fn)");
  cmd.fn = fn->get<std::string>();
  auto args = doc.find("args");
  // A missing or null args leaves the argument list empty; any non-string element fails the whole
  // command.
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_array()) return Error("command arguments (args) are not an array");
    for (const auto& a : *args) {
      if (!a.is_string()) return Error("command arguments (args) must all be strings");
      cmd.args.push_back(a.get<std::string>());
    }
  }
  // Pairing each key with a pointer to its member lets one loop read both flags. A missing or null
  // flag keeps its default.
  for (auto [key, into] : {std::pair{"local", &cmd.local}, std::pair{"check", &cmd.check}}) {
    auto flag = doc.find(key);
    if (flag == doc.end() || flag->is_null()) continue;
    if (!flag->is_boolean()) return Error(fmt::format("command flag {} is not a boolean", key));
    *into = flag->get<bool>();
  }
  return cmd;
}

ordered_json toJson(const UserList& doc) {
  ordered_json users = ordered_json::array();
  for (const auto& u : doc.users) {
    users.push_back({{"address", u.address},
                     {"user", u.user},
                     {"size_bytes", u.size_bytes},
                     {"messages", u.messages},
                     {"quota_mb", u.quota_mb},
                     {"used_bytes", u.used_bytes}});
  }
  return {{"domain", doc.domain}, {"users", std::move(users)}};
}

ordered_json toJson(const CertificateList& doc) {
  ordered_json certs = ordered_json::array();
  for (const auto& c : doc.certificates) {
    ordered_json rec = {{"name", c.name}, {"path", c.path}};
    // A certificate that could not be read carries only name, path and error, and
    // parseCertificateList takes the same branch on the error key.
    if (c.error) {
      rec["error"] = *c.error;
    } else {
      rec["names"] = c.names;
      rec["issuer"] = c.issuer;
      rec["self_signed"] = c.self_signed;
      rec["not_before"] = c.not_before;
      rec["not_after"] = c.not_after;
      rec["days_left"] = c.days_left;
      rec["used_by"] = c.used_by;
    }
    certs.push_back(std::move(rec));
  }
  return {{"domain", doc.domain}, {"host", doc.host}, {"certificates", std::move(certs)}};
}

ordered_json toJson(const Healthcheck& doc) {
  ordered_json out;
  out["ok"] = doc.ok;
  out["checked_at"] = doc.checked_at;
  ordered_json services = ordered_json::array();
  for (const auto& s : doc.services) services.push_back({{"name", s.name}, {"state", s.state}});
  out["services"] = std::move(services);
  ordered_json ports = ordered_json::array();
  for (const auto& p : doc.ports) ports.push_back({{"port", p.port}, {"name", p.name}, {"listening", p.listening}});
  out["ports"] = std::move(ports);
  out["queue_size"] = doc.queue_size;
  // All four disk keys are written only together, and the parser reads all of them once disk_path
  // is present.
  if (doc.disk) {
    out["disk_path"] = doc.disk->path;
    out["disk_free_bytes"] = doc.disk->free_bytes;
    out["disk_total_bytes"] = doc.disk->total_bytes;
    out["disk_free_percent"] = doc.disk->free_percent;
  }
  ordered_json certs = ordered_json::array();
  for (const auto& c : doc.certificates) {
    certs.push_back({{"name", c.name}, {"days_left", c.days_left}, {"not_after", c.not_after}, {"self_signed", c.self_signed}});
  }
  out["certificates"] = std::move(certs);
  ordered_json dkim = ordered_json::array();
  for (const auto& d : doc.dkim) dkim.push_back({{"domain", d.domain}, {"selector", d.selector}, {"key_present", d.key_present}});
  out["dkim"] = std::move(dkim);
  ordered_json hits = ordered_json::array();
  for (const auto& h : doc.send_limit_hits) hits.push_back(toJson(h));
  out["send_limit_hits"] = std::move(hits);
  if (doc.antivirus) out["antivirus"] = toJson(*doc.antivirus);
  return out;
}

ordered_json toJson(const DkimRecord& doc) {
  return {{"domain", doc.domain}, {"selector", doc.selector}, {"name", doc.name}, {"value", doc.value}};
}

ordered_json toJson(const PlanReport& doc) {
  ordered_json changes = ordered_json::array();
  for (const auto& c : doc.changes) changes.push_back({{"kind", c.kind}, {"target", c.target}, {"action", c.action}});
  return {{"fn", doc.fn}, {"changed", doc.changed}, {"changes", std::move(changes)}};
}

// These dumps use nlohmann's default escaping, not appendJSONString's.
std::string print(const UserList& doc) { return toJson(doc).dump(); }
std::string print(const CertificateList& doc) { return toJson(doc).dump(); }
std::string print(const Healthcheck& doc) { return toJson(doc).dump(); }
std::string print(const DkimRecord& doc) { return toJson(doc).dump(); }
std::string print(const PlanReport& doc) { return toJson(doc).dump(); }

Result<UserList> parseUserList(std::string_view json) {
  return readDocument<UserList>(json, "user list", [](const ordered_json& j, UserList& out) {
    field(j, "domain", out.domain);
    for (const auto& u : j.at("users")) {
      Mailbox m;
      field(u, "address", m.address);
      field(u, "user", m.user);
      field(u, "size_bytes", m.size_bytes);
      field(u, "messages", m.messages);
      // An agent from before quotas prints neither.
      if (u.contains("quota_mb")) field(u, "quota_mb", m.quota_mb);
      if (u.contains("used_bytes")) field(u, "used_bytes", m.used_bytes);
      out.users.push_back(std::move(m));
    }
  });
}

Result<CertificateList> parseCertificateList(std::string_view json) {
  return readDocument<CertificateList>(json, "certificate list", [](const ordered_json& j, CertificateList& out) {
    field(j, "domain", out.domain);
    field(j, "host", out.host);
    for (const auto& c : j.at("certificates")) {
      CertificateRecord r;
      field(c, "name", r.name);
      field(c, "path", r.path);
      if (c.contains("error")) {
        // A non-string error throws type_error, which fails the whole list.
        r.error = c.at("error").get<std::string>();
      } else {
        field(c, "names", r.names);
        field(c, "issuer", r.issuer);
        field(c, "self_signed", r.self_signed);
        field(c, "not_before", r.not_before);
        field(c, "not_after", r.not_after);
        field(c, "days_left", r.days_left);
        field(c, "used_by", r.used_by);
      }
      out.certificates.push_back(std::move(r));
    }
  });
}

Result<Healthcheck> parseHealthcheck(std::string_view json) {
  return readDocument<Healthcheck>(json, "health check", [](const ordered_json& j, Healthcheck& out) {
    field(j, "ok", out.ok);
    field(j, "checked_at", out.checked_at);
    for (const auto& s : j.at("services")) out.services.push_back({s.at("name").get<std::string>(), s.at("state").get<std::string>()});
    for (const auto& p : j.at("ports")) {
      // A non-integer port or non-boolean listening throws and fails the whole health check.
      out.ports.push_back({p.at("port").get<int>(), p.at("name").get<std::string>(), p.at("listening").get<bool>()});
    }
    field(j, "queue_size", out.queue_size);
    if (j.contains("disk_path")) {
      DiskState d;
      field(j, "disk_path", d.path);
      field(j, "disk_free_bytes", d.free_bytes);
      field(j, "disk_total_bytes", d.total_bytes);
      field(j, "disk_free_percent", d.free_percent);
      out.disk = d;
    }
    for (const auto& c : j.at("certificates")) {
      out.certificates.push_back({c.at("name").get<std::string>(), c.at("days_left").get<long>(),
                                  c.at("not_after").get<std::string>(), c.at("self_signed").get<bool>()});
    }
    for (const auto& d : j.at("dkim")) {
      out.dkim.push_back({d.at("domain").get<std::string>(), d.at("selector").get<std::string>(), d.at("key_present").get<bool>()});
    }
    // An agent from before send limits and virus scanning prints neither.
    if (j.contains("send_limit_hits")) {
      for (const auto& h : j.at("send_limit_hits")) out.send_limit_hits.push_back(sendLimitHitFromJson(h));
    }
    if (j.contains("antivirus")) out.antivirus = antivirusStateFromJson(j.at("antivirus"));
  });
}

Result<DkimRecord> parseDkimRecord(std::string_view json) {
  return readDocument<DkimRecord>(json, "DKIM record", [](const ordered_json& j, DkimRecord& out) {
    field(j, "domain", out.domain);
    field(j, "selector", out.selector);
    field(j, "name", out.name);
    field(j, "value", out.value);
  });
}

Result<PlanReport> parsePlanReport(std::string_view json) {
  return readDocument<PlanReport>(json, "planned changes", [](const ordered_json& j, PlanReport& out) {
    field(j, "fn", out.fn);
    field(j, "changed", out.changed);
    // Each change needs all three string keys; any gap fails the whole report.
    for (const auto& c : j.at("changes")) {
      out.changes.push_back({c.at("kind").get<std::string>(), c.at("target").get<std::string>(), c.at("action").get<std::string>()});
    }
  });
}

}  // namespace drovanel::contract
