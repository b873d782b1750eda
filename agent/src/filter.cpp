/*
 * Builds the text of the spam-filter files. These are the Postfix settings and master services
 * that pass mail through rspamd and postscreen, rspamd's local configuration and Lua rules,
 * per-domain settings and maps, and Dovecot's sieve configuration and scripts with the learn
 * program they pipe to. Most functions only build strings from the Layout and from a map of domain
 * to FilterSettings. parseFilterState and printFilterState carry that map to and from its JSON
 * text, and the antivirus flag and controller secret have their own readers. Host paths are taken
 * from the layout with its root prefix cut off, so files built under a test root still name the
 * real paths.
 */
#include "filter.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/names.hpp"

namespace drovanel::agent {

namespace {

// Every generated file starts with this line; rspamdLocalLua reuses it, minus its "# ", as a Lua
// comment.
constexpr const char* kHeader = "# Written by drovanel-agent, which rewrites this file whole: changes made here do not last.\n";
constexpr int kMaxDnsblWeight = 100;
// Where greylisting starts when a domain turns it on (rspamd's own default), or lower when the
// domain marks mail as spam below it.
constexpr double kGreylistScore = 4;

// Scores as rspamd reads them: at most two decimals, no exponent.
std::string score(double v) {
  // Formats with two decimals, then cuts trailing zeros and a bare point: 6.50 gives "6.5", 5
  // gives "5". Zero goes "0.00", then "0.", then "0", so it still prints a digit.
  std::string s = fmt::format("{:.2f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Entries are split at commas and whitespace, each written as zone[=filter][*weight] with a weight
// of 1 by default. Example: "bl.example.org*3, list.example.net=127.0.0.[2..4]" gives
// "bl.example.org*3, list.example.net=127.0.0.[2..4]*1". The first bad entry ends parsing with
// nullopt, and its reason goes into error when error is not null.
std::optional<DnsblSites> parseDnsblZones(const std::string& setting, std::string* error) {
  DnsblSites out;
  auto fail = [&](const std::string& why) -> std::optional<DnsblSites> {
    if (error) *error = "DNSBL_ZONES: " + why;
    return std::nullopt;
  };
  std::string spaced = setting;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::istringstream in(spaced);
  for (std::string entry; in >> entry;) {
    std::string zone = entry, filter, weight = "1";
    if (auto star = zone.find('*'); star != std::string::npos) {
      weight = zone.substr(star + 1);
      zone = zone.substr(0, star);
      const std::string digits = weight.starts_with('-') ? weight.substr(1) : weight;
      // One to three digits after an optional minus; std::stoi below drops leading zeros, so
      // "*007" is written as *7.
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return fail(fmt::format("the weight of {} is not a whole number from -{} to {}", zone, kMaxDnsblWeight, kMaxDnsblWeight));
      }
    }
    if (auto eq = zone.find('='); eq != std::string::npos) {
      filter = zone.substr(eq + 1);
      zone = zone.substr(0, eq);
      // A filter may hold only digits, dots, brackets and semicolons.
      if (filter.empty() || filter.find_first_not_of("0123456789.[];") != std::string::npos) {
        return fail(fmt::format("the address filter of {} is not one postscreen reads", zone));
      }
    }
    // The zone needs at least one dot, so a single label is refused whatever the host-name check
    // says.
    if (!platform::isValidHostName(zone) || zone.find('.') == std::string::npos) return fail(zone + " is not a DNS zone");
    // Every entry is written with an explicit weight, and entries are joined by ", ".
    out.sites += (out.sites.empty() ? "" : ", ") + zone + (filter.empty() ? "" : "=" + filter) + "*" +
                 std::to_string(std::stoi(weight));
  }
  return out;
}

// Name-value pairs for Postfix's main settings; the milter port comes from the layout and the
// DNSBL sites from parseDnsblZones.
std::vector<std::pair<std::string, std::string>> filterPostfixSettings(const Layout& layout, const DnsblSites& dnsbl) {
  return {
      // rspamd sees every message: scoring what comes in, signing and limiting what goes out.
      {"smtpd_milters", fmt::format("inet:127.0.0.1:{}", layout.milterPort)},
      {"non_smtpd_milters", "$smtpd_milters"},
      {"milter_protocol", "6"},
      {"milter_default_action", "accept"},
      // postscreen keeps bots off port 25: a client that talks before the greeting, or whose
      // blocklist score reaches the threshold, is turned away before smtpd sees it.
      {"postscreen_access_list", "permit_mynetworks"},
      {"postscreen_greet_action", "enforce"},
      {"postscreen_dnsbl_sites", dnsbl.sites},
      {"postscreen_dnsbl_threshold", std::to_string(dnsbl.threshold)},
      {"postscreen_dnsbl_action", "enforce"},
  };
}

// Services in postconf -M's service/type=entry form. smtp on port 25 runs postscreen as a single
// process, which hands the clients it accepts to smtpd through the pass service. dnsblog and
// tlsproxy are the helpers postscreen uses for blocklist lookups and TLS.
std::vector<std::string> filterMasterServices() {
  return {
      "smtp/inet=smtp inet n - y - 1 postscreen",
      "smtpd/pass=smtpd pass - - y - - smtpd",
      "dnsblog/unix=dnsblog unix - - y - 0 dnsblog",
      "tlsproxy/unix=tlsproxy unix - - y - 0 tlsproxy",
  };
}

std::string rspamdLocalLua(const Layout& layout) {
  // Paths as the host sees them (the layout's root is only for tests).
  const std::string dir = layout.filterDir.substr(layout.root.size());
  // Lua comments start with "--", so the header is used from its third character on. The @NAME@
  // placeholders in the script are filled by put below.
  std::string lua = std::string("-- ") + (kHeader + 2) + R"LUA(local lua_redis = require "lua_redis"
local rspamd_util = require "rspamd_util"

local senders = rspamd_config:add_map({type = 'map', url = '@DIR@/senders.map',
  description = 'the addresses each login may send as'})
local junk = rspamd_config:add_map({type = 'map', url = '@DIR@/junk.map',
  description = 'per mail domain: the score from which mail is filed into Junk'})
local limits = rspamd_config:add_map({type = 'map', url = '@DIR@/send_limit.map',
  description = 'per mail domain: the messages a mailbox may send in an hour'})
local redis_params = lua_redis.parse_redis_server('drovanel')

local function domain_of(addr)
  return ((addr or ''):match('@([^@]+)$') or ''):lower()
end

local function may_send_as(user, addr)
  if domain_of(addr) == domain_of(user) then return true end
  local logins = senders:get_key(addr)
  if not logins then return false end
  for login in tostring(logins):gmatch('[^,%s]+') do
    if login:lower() == user then return true end
  end
  return false
end

-- A logged-in client sends only as its own domain, or as an address its login may use: the
-- header From: is what readers see and what DKIM signs, so it is checked, not only the envelope.
rspamd_config:register_symbol({
  name = 'DROVANEL_FOREIGN_FROM',
  type = 'prefilter',
  priority = 10,
  callback = function(task)
    local user = task:get_user()
    if not user then return end
    user = user:lower()
    local from = task:get_from('mime')
    if not from or #from == 0 then
      task:set_pre_result('reject', 'The message has no From: address', 'drovanel')
      return
    end
    for _, f in ipairs(from) do
      local addr = (f.addr or ''):lower()
      if not may_send_as(user, addr) then
        task:set_pre_result('reject', string.format('The From: address %s is not one %s may send as', addr, user), 'drovanel')
        return
      end
    end
  end,
})

-- Messages a logged-in mailbox may send per clock hour; the next ones wait (4xx) until the
-- hour is over, so a stolen password cannot turn the host into a spam source.
rspamd_config:register_symbol({
  name = 'DROVANEL_SEND_LIMIT',
  type = 'prefilter',
  priority = 9,
  callback = function(task)
    local user = task:get_user()
    if not user or not redis_params then return end
    user = user:lower()
    local limit = tonumber(limits:get_key(domain_of(user)) or '') or @DEFAULT_LIMIT@
    local key = string.format('drovanel_sent:%s:%d', user, math.floor(rspamd_util.get_time() / 3600))
    local function counted(err, data)
      if err then return end
      local n = tonumber(data) or 0
      if n == 1 then
        lua_redis.redis_make_request(task, redis_params, key, true, function() end, 'EXPIRE', {key, '7200'})
      end
      if n == limit + 1 then
        -- The first refusal of the hour is remembered for the domain's owner: when, who, the limit.
        local hit = string.format('%d %d %s', math.floor(rspamd_util.get_time()), limit, user)
        lua_redis.redis_make_request(task, redis_params, '@HITS_KEY@', true, function() end, 'LPUSH', {'@HITS_KEY@', hit})
        lua_redis.redis_make_request(task, redis_params, '@HITS_KEY@', true, function() end, 'LTRIM',
          {'@HITS_KEY@', '0', '@HITS_KEPT@'})
      end
      if n > limit then
        task:set_pre_result('soft reject',
          string.format('%s has reached its limit of %d messages an hour: try again later', user, limit), 'drovanel')
      end
    end
    lua_redis.redis_make_request(task, redis_params, key, true, counted, 'INCR', {key})
  end,
})

-- The domains of the recipients for whom the message is junk, for the sieve script that files
-- it; a header of that name that came with the message is removed first. Mail of a logged-in
-- mailbox and of the host itself is never junk to its recipients here.
local function from_inside(task)
  if task:get_user() then return true end
  local ip = task:get_from_ip()
  if not ip or not ip:is_valid() then return false end
  local a = ip:to_string()
  return a == '127.0.0.1' or a == '::1'
end

rspamd_config:register_symbol({
  name = 'DROVANEL_JUNK',
  type = 'postfilter',
  callback = function(task)
    local reply = {}
    if task:get_header('X-Spam-Junk') then reply.remove_headers = {['X-Spam-Junk'] = 0} end
    if from_inside(task) then
      if reply.remove_headers then task:set_milter_reply(reply) end
      return
    end
    local s = task:get_metric_score('default')
    local score = s and s[1] or 0
    local domains, seen = {}, {}
    for _, r in ipairs(task:get_recipients('smtp') or {}) do
      local d = (r.domain or ''):lower()
      local threshold = tonumber(junk:get_key(d) or '') or @DEFAULT_JUNK@
      if d ~= '' and not seen[d] and score >= threshold then
        seen[d] = true
        table.insert(domains, '<' .. d .. '>')
      end
    end
    if #domains > 0 then reply.add_headers = {['X-Spam-Junk'] = table.concat(domains, ' ')} end
    if reply.add_headers or reply.remove_headers then task:set_milter_reply(reply) end
  end,
})
)LUA";
  // Replaces every occurrence. The search resumes after the inserted value, so a value that
  // contains its own key is not replaced again.
  auto put = [&](const std::string& key, const std::string& value) {
    for (auto pos = lua.find(key); pos != std::string::npos; pos = lua.find(key, pos + value.size())) lua.replace(pos, key.size(), value);
  };
  put("@DIR@", dir);
  // The script counts each login's messages in a Redis key per clock hour (time / 3600) that
  // expires after 7200 seconds. Only the count that first passes the limit, limit + 1, pushes a
  // hit onto this list, so each mailbox adds at most one entry an hour.
  put("@HITS_KEY@", kSendLimitHitsKey);
  // LTRIM's end index is inclusive, so keeping N entries means trimming to 0..N-1; with N = 50 the
  // script trims to 0 and 49.
  put("@HITS_KEPT@", std::to_string(kSendLimitHitsKept - 1));
  // Domains missing from send_limit.map and junk.map fall back to the values of a default
  // FilterSettings.
  put("@DEFAULT_LIMIT@", std::to_string(FilterSettings{}.sendLimit));
  put("@DEFAULT_JUNK@", score(FilterSettings{}.junk));
  return lua;
}

// Writes one settings block per domain, matched on recipients "@domain" at high priority, which
// replaces the host-wide actions for mail to that domain. With greylisting on, its score is the
// lower of 4 and add_header: add_header 6 gives greylist 4, and add_header 3 gives 3. With it off,
// the action is null and both greylist symbols are disabled.
std::string rspamdSettings(const std::map<std::string, FilterSettings>& domains) {
  std::string out = kHeader;
  out += "# Each mail domain's thresholds apply to the mail its mailboxes receive. rspamd's greylisting\n"
         "# holds back every message it does not accept at once, so it runs only for the domains that\n"
         "# turned it on.\n";
  for (const auto& [d, f] : domains) {
    out += fmt::format(
        "\"{}\" {{\n  priority = high;\n  rcpt = \"@{}\";\n  apply {{\n    actions {{\n      reject = {};\n"
        "      add_header = {};\n      rewrite_subject = null;\n      greylist = {};\n    }}\n{}  }}\n}}\n",
        d, d, score(f.reject), score(f.addHeader), f.greylist ? score(std::min(kGreylistScore, f.addHeader)) : "null",
        f.greylist ? "" : "    symbols_disabled = [\"GREYLIST_CHECK\", \"GREYLIST_SAVE\"];\n");
  }
  return out;
}

std::string rspamdDkimSigning(const Layout& layout) {
  // Stripped of the layout's root like the other paths. rspamd fills in $domain and $selector
  // itself, so the key for example.com is at <keys>/example.com/<selector>.private.
  const std::string keys = layout.dkimKeysDir.substr(layout.root.size());
  return std::string(kHeader) + fmt::format(
      "# Only mail of a logged-in mailbox, or of the host itself, is signed, and only with the key of\n"
      "# the mailbox's own domain when the header From: is of that domain. The key is the one at\n"
      "# the path below for the domain, where it exists (the fallback to the path is the only source).\n"
      "enabled = true;\n"
      "sign_authenticated = true;\n"
      "sign_local = false;\n"
      "sign_inbound = false;\n"
      "sign_networks = [\"127.0.0.1/32\", \"::1/128\"];\n"
      "use_domain = \"header\";\n"
      "use_esld = false;\n"
      "allow_username_mismatch = false;\n"
      "allow_hdrfrom_mismatch = false;\n"
      "allow_hdrfrom_multiple = false;\n"
      "allow_envfrom_empty = true;\n"
      "try_fallback = true;\n"
      "selector = \"{}\";\n"
      "path = \"{}/$domain/$selector.private\";\n",
      layout.dkimSelector, keys);
}

std::string rspamdControllerConfig(const std::string& passwordHash) {
  // Replaces the stock section whole. Without secure_ip rspamd trusts loopback clients without
  // the password; an address no client can have keeps every client asking.
  return std::string(kHeader) + fmt::format(
      "count = 1;\n"
      "bind_socket = \"127.0.0.1:11334\";\n"
      "secure_ip = \"0.0.0.0/32\";\n"
      "password = \"{}\";\n"
      "enable_password = \"{}\";\n"
      "static_dir = \"${{WWWDIR}}\";\n",
      passwordHash, passwordHash);
}

// Maps file names to the content of rspamd's local overrides. The milter proxy listens on the
// layout's milter port and scans with this rspamd itself. actions.conf sets the host-wide reject
// and add_header from a default FilterSettings with greylisting off, so only rspamdSettings'
// per-domain blocks turn it on.
std::vector<std::pair<std::string, std::string>> rspamdLocalFiles(const Layout& layout) {
  const std::string h = kHeader;
  return {
      {"worker-proxy.inc", h + fmt::format("bind_socket = \"127.0.0.1:{}\";\nmilter = yes;\ntimeout = 120s;\n"
                                           "upstream \"local\" {{\n  default = yes;\n  self_scan = yes;\n}}\n",
                                           layout.milterPort)},
      {"worker-normal.inc", h + "bind_socket = \"127.0.0.1:11333\";\n"},
      {"redis.conf", h + "servers = \"127.0.0.1:6379\";\n"},
      {"classifier-bayes.conf", h + "backend = \"redis\";\nservers = \"127.0.0.1:6379\";\nautolearn = true;\n"},
      {"actions.conf", h + fmt::format("reject = {};\nadd_header = {};\nrewrite_subject = null;\ngreylist = null;\n",
                                       score(FilterSettings{}.reject), score(FilterSettings{}.addHeader))},
      // A failed DMARC check is refused or marked as the sender's domain asks.
      {"dmarc.conf", h + "actions {\n  reject = \"reject\";\n  quarantine = \"add_header\";\n}\n"},
      {"milter_headers.conf", h + "use = [\"x-spam-status\", \"authentication-results\"];\nskip_local = false;\n"},
      {"dkim_signing.conf", rspamdDkimSigning(layout)},
  };
}

// One "domain score" line per domain, in the same score format as the settings, for the junk map
// the Lua rule looks up by recipient domain.
std::string junkMap(const std::map<std::string, FilterSettings>& domains) {
  std::string out;
  for (const auto& [d, f] : domains) out += d + " " + score(f.junk) + "\n";
  return out;
}

// One "domain limit" line per domain, for the send-limit map the Lua rule looks up by the login's
// domain.
std::string sendLimitMap(const std::map<std::string, FilterSettings>& domains) {
  std::string out;
  for (const auto& [d, f] : domains) out += d + " " + std::to_string(f.sendLimit) + "\n";
  return out;
}

// {0} stands for the sieve directory in every place. On delivery, junk.sieve runs first. A copy or
// append into Junk runs learn-spam, and a copy out of Junk into any folder runs learn-ham, both
// through programs in the bin directory.
std::string dovecotFilterConfig(const Layout& layout) {
  const std::string dir = layout.sieveDir.substr(layout.root.size());
  return fmt::format(
      "\n# The filter: scored mail goes into Junk on delivery; a message moved into Junk, or out of it\n"
      "# into another folder, teaches the filter.\n"
      "protocol lmtp {{\n  mail_plugins = $mail_plugins sieve\n}}\n"
      "protocol imap {{\n  mail_plugins = $mail_plugins imap_sieve\n}}\n"
      "plugin {{\n"
      "  sieve_before = {0}/junk.sieve\n"
      "  sieve_plugins = sieve_imapsieve sieve_extprograms\n"
      "  sieve_global_extensions = +vnd.dovecot.pipe +vnd.dovecot.environment\n"
      "  sieve_pipe_bin_dir = {0}/bin\n"
      "  imapsieve_mailbox1_name = Junk\n"
      "  imapsieve_mailbox1_causes = COPY APPEND\n"
      "  imapsieve_mailbox1_before = file:{0}/learn-spam.sieve\n"
      "  imapsieve_mailbox2_name = *\n"
      "  imapsieve_mailbox2_from = Junk\n"
      "  imapsieve_mailbox2_causes = COPY\n"
      "  imapsieve_mailbox2_before = file:{0}/learn-ham.sieve\n"
      "}}\n",
      dir);
}

// Takes the envelope recipient's domain, lower-cased, and files the message into Junk when
// X-Spam-Junk names it in angle brackets, as DROVANEL_JUNK writes it. For a recipient at
// example.com, the brackets keep a header listing "<mail.example.com>" from matching.
std::string junkSieve() {
  return std::string(kHeader) +
         "require [\"fileinto\", \"envelope\", \"variables\"];\n"
         "if envelope :domain :matches \"to\" \"*\" { set :lower \"rcptdomain\" \"${1}\"; }\n"
         "if header :contains \"X-Spam-Junk\" \"<${rcptdomain}>\" {\n  fileinto \"Junk\";\n  stop;\n}\n";
}

// Pipes a copy of the message to drovanel-learn with "spam" or "ham" as its argument; :copy leaves
// the implicit keep in place.
std::string learnSieve(bool spam) {
  std::string out = std::string(kHeader) +
                    "require [\"vnd.dovecot.pipe\", \"copy\", \"imapsieve\", \"environment\", \"variables\"];\n";
  if (!spam) {
    // Out of Junk into the bin is no verdict on the message.
    out += "if environment :matches \"imap.mailbox\" \"*\" { set \"mailbox\" \"${1}\"; }\n"
           "if string \"${mailbox}\" \"Trash\" { stop; }\n";
  }
  out += fmt::format("pipe :copy \"drovanel-learn\" [\"{}\"];\n", spam ? "spam" : "ham");
  return out;
}

// Builds the shell script that the learn sieve pipes to; kHeader goes in as {2} after the shebang,
// which must stay the first line. The script exits 64 on an argument other than spam or ham and 77
// when the header file cannot be read. Otherwise curl posts standard input to the controller's
// /learnspam or /learnham, taking extra headers from the file named after -H @.
std::string learnProgram(const Layout& layout) {
  const std::string auth = layout.controllerAuth.substr(layout.root.size());
  return fmt::format(
      "#!/bin/sh\n"
      "{2}"
      "# Teaches the filter that the message on standard input is spam or ham ($1). The password\n"
      "# travels in a header read from its file, never on a command line.\n"
      "case \"$1\" in spam|ham) ;; *) exit 64 ;; esac\n"
      "[ -r {0} ] || {{ echo \"cannot read {0}\" >&2; exit 77; }}\n"
      "exec curl -sS -f -m 30 -o /dev/null -H @{0} --data-binary @- http://127.0.0.1:{1}/learn$1\n",
      auth, layout.controllerPort, kHeader);
}

// Reads the JSON state into domain settings. Text that is not a JSON object gives an empty map,
// and keys that are not host names or values that are not objects are skipped. Each missing or
// mistyped field keeps its FilterSettings default, so {"example.com": {"junk": 8}} changes only
// junk.
std::map<std::string, FilterSettings> parseFilterState(const std::string& text) {
  std::map<std::string, FilterSettings> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [d, v] : j.items()) {
    if (!platform::isValidHostName(d) || !v.is_object()) continue;
    FilterSettings f;
    auto num = [&](const char* k, double& into) {
      if (v.contains(k) && v[k].is_number()) into = v[k].get<double>();
    };
    num("add_header", f.addHeader);
    num("junk", f.junk);
    num("reject", f.reject);
    if (v.contains("greylist") && v["greylist"].is_boolean()) f.greylist = v["greylist"].get<bool>();
    // send_limit must be a JSON integer: 10.0 is ignored.
    if (v.contains("send_limit") && v["send_limit"].is_number_integer()) f.sendLimit = v["send_limit"].get<int>();
    out[d] = f;
  }
  return out;
}

// ordered_json keeps the five fields in this order, and the std::map gives domains in sorted
// order, so the same settings always print the same text, which parseFilterState reads back.
std::string printFilterState(const std::map<std::string, FilterSettings>& domains) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [d, f] : domains) {
    j[d] = {{"add_header", f.addHeader}, {"junk", f.junk}, {"reject", f.reject}, {"greylist", f.greylist}, {"send_limit", f.sendLimit}};
  }
  return j.dump(2) + "\n";
}

std::string rspamdAntivirus(bool on) {
  std::string out = kHeader;
  // With scanning off, the file still gets the header and a note, but no scanner section.
  if (!on) return out + "# Virus scanning is off: no scanner is configured.\n";
  return out + fmt::format(
      "# Every message goes whole to clamd (which reads MIME itself) on its local socket; an infected\n"
      "# one is refused during the SMTP dialogue.\n"
      "clamav {{\n"
      "  type = \"clamav\";\n"
      "  servers = \"{}\";\n"
      "  scan_mime_parts = false;\n"
      "  max_size = 20000000;\n"
      "  symbol = \"CLAM_VIRUS\";\n"
      "  action = \"reject\";\n"
      "  message = 'The message carries a virus (${{VIRUS}}) and was refused';\n"
      "  log_clean = false;\n"
      "}}\n",
      kClamdSocket);
}

// Only "on", with or without one newline, means on; empty or any other text means off.
bool parseAntivirusState(const std::string& text) { return text == "on\n" || text == "on"; }
std::string printAntivirusState(bool on) { return on ? "on\n" : "off\n"; }

// Takes the secret from header text of the form "Password: <secret>", dropping trailing CR and LF:
// "Password: abc\r\n" gives "abc". Text without the prefix, an empty secret, or one holding a
// blank or double quote gives "".
std::string controllerSecret(const std::string& fileText) {
  const std::string prefix = "Password: ";
  if (!fileText.starts_with(prefix)) return "";
  std::string s = fileText.substr(prefix.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty() || s.find_first_of(" \t\r\n\"") != std::string::npos) return "";
  return s;
}

}  // namespace drovanel::agent
