/*
 * Decodes a call's target, cuts the path into segments and compares them with each registered
 * pattern in the order of registration. The first route whose path and method both fit supplies
 * the handler, so an earlier placeholder route wins over a later literal one. dispatch and
 * pattern_of both go through parse_target and find, so they settle on the same route for the same
 * target.
 */
#include "tools/signal-server/router.hpp"

#include "core/json.hpp"

namespace hv::signal_server {

namespace {

// Drops the first character unread and keeps empty segments: "/a/b" gives a and b, "/a/" gives a
// and an empty one, "/" gives one empty segment, and an empty path gives none.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: for "%4", i + 2 and the size are both 2, so
      // it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<ParsedTarget> parse_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  ParsedTarget out;
  const std::size_t q = target.find('?');
  // A plus sign stays literal in the path, unlike in the query. An encoded slash is decoded before
  // the path is split, so "/a%2Fb" later counts as two segments.
  auto path = percent_decode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty()) continue;
      // Only the first '=' separates, so "k=a=b" has the value "a=b". Splitting precedes decoding,
      // so an encoded '=' or '&' stays part of its text.
      const std::size_t eq = pair.find('=');
      auto key = percent_decode(pair.substr(0, eq), true);
      auto value = percent_decode(
          eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
      if (!key || !value) return std::nullopt;
      out.query.emplace_back(std::move(*key), std::move(*value));
    }
  }
  return out;
}

std::optional<std::string> RouteMatch::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> RouteMatch::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

void Router::add(std::string method, std::string pattern, RouteHandler handler) {
  Route r{std::move(method), pattern, split_path(pattern), std::move(handler)};
  routes_.push_back(std::move(r));
}

// Writes params only when it returns a route. The pointer leads into routes_, so a later add may
// invalidate it.
const Router::Route* Router::find(std::string_view method, std::string_view path, bool& path_known,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  path_known = false;
  const auto segments = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      // A bare "{}" has size 2 and is compared as literal text.
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        if (segments[i].empty())
          match = false;
        else
          found.emplace_back(want.substr(1, want.size() - 2), segments[i]);
      } else if (want != segments[i]) {
        match = false;
      }
    }
    if (!match) continue;
    // Set before the method is compared, so that dispatch can tell 405 from 404. The search goes
    // on because another route may pair this path with the wanted method.
    path_known = true;
    if (route.method != method) continue;
    params = std::move(found);
    return &route;
  }
  return nullptr;
}

HttpReply Router::dispatch(const HttpCall& call) const {
  auto target = parse_target(call.target);
  if (!target) return error_reply(400, "bad_request");
  bool path_known = false;
  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = find(call.method, target->path, path_known, params);
  if (!route)
    return path_known ? error_reply(405, "method_not_allowed") : error_reply(404, "not_found");
  // The match refers to call without copying it, so a handler must not keep the match longer than
  // the HttpCall lives.
  RouteMatch match{call, std::move(target->path), std::move(params), std::move(target->query)};
  return route->handler(match);
}

std::optional<std::string> Router::pattern_of(std::string_view method,
                                              std::string_view target) const {
  auto parsed = parse_target(target);
  if (!parsed) return std::nullopt;
  bool path_known = false;
  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = find(method, parsed->path, path_known, params);
  if (!route) return std::nullopt;
  return route->pattern;
}

HttpReply error_reply(int status, std::string_view word) {
  return HttpReply{status, core::write_json(core::JsonValue::object().set(
                               "code", core::JsonValue::string(word)))};
}

}  // namespace hv::signal_server
