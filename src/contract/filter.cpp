/*
 * Prints and parses the mail filter's documents as one-line JSON. Each print builds an
 * ordered_json with its keys in a fixed order and dumps it. Each parser goes through read, which
 * parses without exceptions, rejects anything but an object, and turns a missing key or a wrong
 * type thrown by at or get_to into an Error prefixed with the document's name. The converters for
 * SendLimitHit and AntivirusState are exported so the health check's document writes and reads
 * those parts in the same form.
 */
#include "contract/filter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovanel::contract {

namespace {

using nlohmann::ordered_json;

// Fill reads the parsed object into out and may throw nlohmann exceptions. A syntax error gives a
// discarded value, so input such as "[]" or "{" both end as "filter settings: not a JSON object".
template <class T, class Read>
Result<T> read(std::string_view json, std::string_view what, Read fill) {
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(fmt::format("{}: not a JSON object", what));
  try {
    T out;
    fill(doc, out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

std::string print(const FilterSettings& doc) {
  return ordered_json{{"domain", doc.domain},   {"add_header", doc.add_header}, {"junk", doc.junk},
                      {"reject", doc.reject},   {"greylist", doc.greylist},     {"send_limit", doc.send_limit}}
      .dump();
}

std::string print(const FilterHistory& doc) {
  ordered_json verdicts = ordered_json::array();
  for (const auto& v : doc.verdicts) {
    verdicts.push_back({{"time", v.time}, {"sender", v.sender}, {"recipient", v.recipient}, {"score", v.score}, {"action", v.action}});
  }
  // Compact output with non-ASCII left unescaped; a byte that is not valid UTF-8 becomes U+FFFD
  // instead of making dump throw.
  return ordered_json{{"domain", doc.domain}, {"verdicts", std::move(verdicts)}}.dump(-1, ' ', false,
                                                                                       ordered_json::error_handler_t::replace);
}

ordered_json toJson(const SendLimitHit& hit) {
  return {{"mailbox", hit.mailbox}, {"time", hit.time}, {"limit", hit.limit}};
}

ordered_json toJson(const AntivirusState& doc) {
  return {{"enabled", doc.enabled},
          {"installed", doc.installed},
          {"running", doc.running},
          {"signatures", doc.signatures},
          {"detail", doc.detail}};
}

// A missing key throws from at and a wrong type throws from get_to, so a caller outside read must
// catch nlohmann::json::exception itself.
SendLimitHit sendLimitHitFromJson(const ordered_json& j) {
  SendLimitHit h;
  j.at("mailbox").get_to(h.mailbox);
  j.at("time").get_to(h.time);
  j.at("limit").get_to(h.limit);
  return h;
}

// All five keys are required, detail included; an object without it fails as a whole.
AntivirusState antivirusStateFromJson(const ordered_json& j) {
  AntivirusState a;
  j.at("enabled").get_to(a.enabled);
  j.at("installed").get_to(a.installed);
  j.at("running").get_to(a.running);
  j.at("signatures").get_to(a.signatures);
  j.at("detail").get_to(a.detail);
  return a;
}

std::string print(const SendLimitHits& doc) {
  ordered_json hits = ordered_json::array();
  for (const auto& h : doc.hits) hits.push_back(toJson(h));
  return ordered_json{{"domain", doc.domain}, {"hits", std::move(hits)}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string print(const AntivirusState& doc) { return toJson(doc).dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

Result<SendLimitHits> parseSendLimitHits(std::string_view json) {
  // One hit without all three keys fails the whole document; no partial list is returned.
  return read<SendLimitHits>(json, "send limit hits", [](const ordered_json& j, SendLimitHits& out) {
    j.at("domain").get_to(out.domain);
    for (const auto& h : j.at("hits")) out.hits.push_back(sendLimitHitFromJson(h));
  });
}

Result<AntivirusState> parseAntivirusState(std::string_view json) {
  return read<AntivirusState>(json, "antivirus state", [](const ordered_json& j, AntivirusState& out) { out = antivirusStateFromJson(j); });
}

// The three thresholds come back as given; nothing here checks that add_header, junk and reject
// are in order.
Result<FilterSettings> parseFilterSettings(std::string_view json) {
  return read<FilterSettings>(json, "filter settings", [](const ordered_json& j, FilterSettings& out) {
    j.at("domain").get_to(out.domain);
    j.at("add_header").get_to(out.add_header);
    j.at("junk").get_to(out.junk);
    j.at("reject").get_to(out.reject);
    j.at("greylist").get_to(out.greylist);
    j.at("send_limit").get_to(out.send_limit);
  });
}

Result<FilterHistory> parseFilterHistory(std::string_view json) {
  return read<FilterHistory>(json, "filter history", [](const ordered_json& j, FilterHistory& out) {
    j.at("domain").get_to(out.domain);
    // Verdicts are kept in the order they appear in the array.
    for (const auto& v : j.at("verdicts")) {
      FilterVerdict f;
      v.at("time").get_to(f.time);
      v.at("sender").get_to(f.sender);
      v.at("recipient").get_to(f.recipient);
      v.at("score").get_to(f.score);
      v.at("action").get_to(f.action);
      out.verdicts.push_back(std::move(f));
    }
  });
}

}  // namespace drovanel::contract
