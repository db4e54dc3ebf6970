#pragma once
// Method and path-pattern dispatch for the signalling server. Patterns are literal
// segments and `{name}` placeholders that match one non-empty segment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::signal_server {

struct HttpCall {
  std::string method;
  std::string target;         // path and query as received
  std::string authorization;  // the Authorization header, or empty
  std::string body;
  std::string source;  // the caller's address (see caller_source), or empty in process
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON
};

struct RouteMatch {
  const HttpCall& call;
  std::string path;                                         // decoded path without query
  std::vector<std::pair<std::string, std::string>> params;  // placeholders, in order
  std::vector<std::pair<std::string, std::string>> query;   // decoded query pairs

  // First placeholder or query value of that name; nullopt when absent.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

using RouteHandler = std::function<HttpReply(const RouteMatch&)>;

class Router {
 public:
  void add(std::string method, std::string pattern, RouteHandler handler);

  // The reply of the matching route; 404 "not_found" for an unknown path and 405 for
  // a known path with another method.
  HttpReply dispatch(const HttpCall& call) const;

  // The pattern a target matches (for per-endpoint test hooks), or nullopt.
  std::optional<std::string> pattern_of(std::string_view method, std::string_view target) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  const Route* find(std::string_view method, std::string_view path, bool& path_known,
                    std::vector<std::pair<std::string, std::string>>& params) const;
  std::vector<Route> routes_;
};

// Splits a target into its percent-decoded path and query pairs; nullopt for a target
// that is not a valid origin-form path or holds a bad percent escape.
struct ParsedTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
std::optional<ParsedTarget> parse_target(std::string_view target);

// {"code": word} with the given status.
HttpReply error_reply(int status, std::string_view word);

}  // namespace hv::signal_server
