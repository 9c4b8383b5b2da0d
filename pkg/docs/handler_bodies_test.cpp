// The document against the handlers' source: every field a handler reads from a body is
// described, with the type it reads, and the required ones are marked.
#include "pkg/docs/docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/docs/docs_fixture_test.h"
#include "pkg/server/context.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"
#include "testing/testdata.h"

namespace meridian::docs {
namespace {

namespace fs = std::filesystem;

// What the handlers read from a request body, taken from their source text: every call of a
// field reader with a literal key, the record field it fills, and the record checks that
// refuse a request without a field. Records are the C++ structs of the gateway's headers,
// matched to definitions by name, so a field added to a handler and not to the document, or
// a new required check, fails the test below without anyone listing it here.
class HandlerSource {
 public:
  struct Read {
    std::string record;  // the struct the field belongs to
    std::string folder;  // the folder below pkg/ of the source that reads it
    std::string key;
    std::string type;  // "string", "[string]", "boolean", "integer", "number", "object", "[object]"
    std::string where;
  };

  explicit HandlerSource(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "pkg")) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.ends_with("_test.cpp") || name.ends_with("_test.h")) continue;
      const std::string folder = fs::relative(entry.path().parent_path(), root / "pkg").string();
      if (name.ends_with(".h")) {
        parseStructs(folder, stripComments(testing::readFile(entry.path().string())));
      } else if (name.starts_with("handler") || name.starts_with("model") || name.ends_with("_requests.cpp")) {
        files_.push_back({entry.path().lexically_relative(root).string(), folder,
                          stripComments(testing::readFile(entry.path().string()))});
      } else if (name.starts_with("service")) {
        services_.push_back({entry.path().lexically_relative(root).string(), folder,
                             stripComments(testing::readFile(entry.path().string()))});
      }
    }
    for (const auto& f : files_) returnTypes(f.text);
    // Refusals are read once every read is known: a field may be read in one source and
    // refused in another.
    for (const auto& f : files_) scan(f);
    for (const auto& f : files_) refusals(f);
    // A field the handler lets through may still be refused by its service (with a 500).
    for (const auto& f : services_) refusals(f, true);
  }

  const std::vector<Read>& reads() const { return reads_; }
  const std::vector<Read>& formFields() const { return form_; }
  // The keys each record's handlers refuse to do without, by record and reading folder.
  const std::map<std::pair<std::string, std::string>, std::set<std::string>>& required() const { return required_; }
  const std::vector<std::string>& problems() const { return problems_; }
  bool isStruct(const std::string& name) const { return structs_.contains(name); }

 private:
  struct File {
    std::string path, folder, text;
  };
  struct Member {
    std::string type;  // a known struct, or empty
    bool optional = false;
  };
  struct Decl {
    size_t at;
    std::string var, type;
  };
  struct Found {
    size_t at;
    std::string reader, key, out;
    bool keyIsLiteral;
    bool viaHelper = false;  // a call of a helper, read as the reader inside it
  };

  static std::string stripComments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"' || text[i] == '\'') {
        const char q = text[i];
        out += text[i++];
        while (i < text.size() && text[i] != q) {
          if (text[i] == '\\' && i + 1 < text.size()) out += text[i++];
          out += text[i++];
        }
        if (i < text.size()) out += text[i];
      } else if (text.compare(i, 2, "//") == 0) {
        while (i < text.size() && text[i] != '\n') ++i;
        out += '\n';
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // The arguments of the call whose "(" is at `open`, split at its top-level commas.
  static std::vector<std::string> arguments(const std::string& t, size_t open, size_t* close = nullptr) {
    std::vector<std::string> args;
    std::string cur;
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
      const char ch = t[i];
      if (ch == '"') {
        size_t j = i + 1;
        while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
        if (depth > 0) cur.append(t, i, j - i + 1);
        i = j;
        continue;
      }
      if (ch == '(' || ch == '{' || ch == '[') {
        if (depth++ == 0) continue;
      } else if (ch == ')' || ch == '}' || ch == ']') {
        if (--depth == 0) {
          args.push_back(trim(cur));
          if (close != nullptr) *close = i;
          return args;
        }
      } else if (ch == ',' && depth == 1) {
        args.push_back(trim(cur));
        cur.clear();
        continue;
      }
      cur += ch;
    }
    return {};
  }

  static std::string trim(std::string s) {
    const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && blank(s[b])) ++b;
    return s.substr(b);
  }

  static std::string lastIdentifier(const std::string& s) {
    static const std::regex ident(R"re([A-Za-z_]\w*)re");
    std::string last;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), ident); it != std::sregex_iterator(); ++it)
      last = it->str();
    return last;
  }

  void parseStructs(const std::string& folder, const std::string& text) {
    static const std::regex head(R"re(\bstruct\s+(\w+)\s*(?::[^{;]*)?\{)re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      size_t i = it->position() + it->length();
      int depth = 1;
      std::string statement;
      std::map<std::string, std::string> members;
      for (; i < text.size() && depth > 0; ++i) {
        const char ch = text[i];
        if (ch == '{') ++depth;
        if (ch == '}') --depth;
        if (depth == 1 && ch == ';') {
          std::string st = trim(statement);
          statement.clear();
          if (st.find('(') != std::string::npos || st.starts_with("using") || st.starts_with("static")) continue;
          if (auto eq = st.find('='); eq != std::string::npos) st = trim(st.substr(0, eq));
          if (auto brace = st.find('{'); brace != std::string::npos) st = trim(st.substr(0, brace));
          // "T a, b;" declares both with the type T.
          std::vector<std::string> names;
          int angle = 0;
          std::string part;
          for (char c : st) {
            angle += c == '<' ? 1 : c == '>' ? -1 : 0;
            if (c == ',' && angle == 0) {
              names.push_back(trim(part));
              part.clear();
            } else {
              part += c;
            }
          }
          names.push_back(trim(part));
          const std::string first = lastIdentifier(names[0]);
          const std::string type = names[0].substr(0, names[0].size() - first.size());
          members[first] = type;
          for (size_t k = 1; k < names.size(); ++k) members[lastIdentifier(names[k])] = type;
        } else if (depth >= 1 && !(depth == 1 && ch == '}')) {
          statement += ch;
        }
      }
      structs_[name].push_back({folder, std::move(members)});
    }
  }

  // The struct a member holds, once every struct is known.
  Member memberOf(const std::string& record, const std::string& folder, const std::string& member) const {
    auto it = structs_.find(record);
    if (it == structs_.end()) return {};
    const std::map<std::string, std::string>* members = nullptr;
    for (const auto& [f, m] : it->second) {
      if (m.contains(member) && (members == nullptr || f == folder)) members = &m;
    }
    if (members == nullptr) return {};
    const std::string& type = members->at(member);
    static const std::regex ident(R"re([A-Za-z_]\w*)re");
    Member out;
    out.optional = type.find("optional<") != std::string::npos;
    for (auto i = std::sregex_iterator(type.begin(), type.end(), ident); i != std::sregex_iterator(); ++i)
      if (structs_.contains(i->str())) out.type = i->str();
    return out;
  }
  bool hasMember(const std::string& record, const std::string& member) const {
    auto it = structs_.find(record);
    if (it == structs_.end()) return false;
    for (const auto& [f, m] : it->second)
      if (m.contains(member)) return true;
    return false;
  }

  void returnTypes(const std::string& text) {
    static const std::regex fn(R"re(Result<(?:[\w:]*::)?(\w+)>\s+(\w+)\()re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), fn); it != std::sregex_iterator(); ++it)
      returns_[(*it)[2]] = (*it)[1];
  }

  std::vector<Decl> declarations(const std::string& text) const {
    std::vector<Decl> out;
    static const std::regex plain(R"re(\b(\w+)\s*[&*]?\s+(\w+)\s*(?=[;,)=\{]))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), plain); it != std::sregex_iterator(); ++it)
      if (structs_.contains((*it)[1])) out.push_back({static_cast<size_t>(it->position()), (*it)[2], (*it)[1]});
    static const std::regex made(R"re(\bauto\s+(\w+)\s*=\s*(?:[\w:]*::)?(\w+)\s*(?:<(?:[\w:]*::)?(\w+)>)?\s*\()re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), made); it != std::sregex_iterator(); ++it) {
      std::string type = (*it)[3].matched && structs_.contains((*it)[3]) ? std::string((*it)[3]) : "";
      if (type.empty() && returns_.contains((*it)[2])) type = returns_.at((*it)[2]);
      if (!type.empty()) out.push_back({static_cast<size_t>(it->position()), (*it)[1], type});
    }
    std::sort(out.begin(), out.end(), [](const Decl& a, const Decl& b) { return a.at < b.at; });
    return out;
  }

  static std::string typeAt(const std::vector<Decl>& decls, const std::string& var, size_t at) {
    std::string type;
    for (const Decl& d : decls)
      if (d.at < at && d.var == var) type = d.type;
    return type;
  }

  // "a.B.C", "a->B", "*a.B", "&a.B->C" and the like: the variable and its members.
  static std::vector<std::string> chain(std::string expr) {
    std::string cleaned;
    for (char ch : expr)
      if (ch != '*' && ch != '&' && ch != '!' && !std::isspace(static_cast<unsigned char>(ch))) cleaned += ch;
    static const std::regex whole(R"re([A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*(?:\(\))?)+(?:<\d+)?)re");
    if (!std::regex_match(cleaned, whole)) return {};
    static const std::regex part(R"re([A-Za-z_]\w*)re");
    std::vector<std::string> parts;
    for (auto it = std::sregex_iterator(cleaned.begin(), cleaned.end(), part); it != std::sregex_iterator(); ++it)
      parts.push_back(it->str());
    while (parts.size() > 1 && (parts.back() == "empty" || parts.back() == "size" || parts.back() == "String"))
      parts.pop_back();
    return parts;
  }

  // The record and member a chain ends in, with the records on its way.
  struct Target {
    std::string record, member;
    std::vector<std::pair<std::string, std::string>> outer;  // (record, member) above it
    std::vector<bool> outerOptional;
  };
  std::optional<Target> resolve(const std::vector<Decl>& decls, const std::string& folder,
                                const std::vector<std::string>& parts, size_t at) const {
    if (parts.size() < 2) return std::nullopt;
    std::string record = typeAt(decls, parts[0], at);
    if (record.empty()) return std::nullopt;
    Target t;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      Member m = memberOf(record, folder, parts[i]);
      if (m.type.empty()) return std::nullopt;
      t.outer.emplace_back(record, parts[i]);
      t.outerOptional.push_back(m.optional);
      record = m.type;
    }
    if (!hasMember(record, parts.back())) return std::nullopt;
    t.record = record;
    t.member = parts.back();
    return t;
  }

  static std::string readerType(const std::string& reader) {
    static const std::map<std::string, std::string> types = {
        {"readString", "string"},      {"String", "string"},
        {"readJID", "string"},         {"readStrings", "[string]"},
        {"Strings", "[string]"},       {"readBool", "boolean"},
        {"Bool", "boolean"},           {"readOptionalBool", "boolean"},
        {"OptionalBool", "boolean"},   {"readInt64", "integer"},
        {"Int32", "integer"},          {"Int64", "integer"},
        {"OptionalUint32", "integer"}, {"optionalDouble", "number"},
        {"Quoted", "object"},          {"object", "object"},
        {"objects", "[object]"}};
    auto it = types.find(reader);
    return it == types.end() ? "" : it->second;
  }

  void scan(const File& f) {
    const std::string& t = f.text;
    const std::vector<Decl> decls = declarations(t);
    // Reader calls: (variable, key, out) or (variable, key, "Type", out).
    std::vector<Found> found;
    static const std::regex call(R"re(\b([A-Za-z_][\w:]*)\s*\()re");
    static const std::regex var(R"re(\**[A-Za-z_]\w*)re");
    static const std::regex literal(R"re("[A-Za-z][\w.]*")re");
    static const std::regex ident(R"re([A-Za-z_]\w*)re");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), call); it != std::sregex_iterator(); ++it) {
      const size_t open = it->position() + it->length() - 1;
      std::vector<std::string> args = arguments(t, open);
      if (args.size() < 3 || !std::regex_match(args[0], var)) continue;
      const bool keyLiteral = std::regex_match(args[1], literal);
      if (!keyLiteral && !std::regex_match(args[1], ident)) continue;
      std::string out = args[2];
      if (std::regex_match(out, literal)) out = args.size() > 3 ? args[3] : "";
      std::string name = (*it)[1];
      if (auto c = name.rfind("::"); c != std::string::npos) name = name.substr(c + 2);
      if (name == "if" || name == "for" || name == "while" || name == "return") continue;
      found.push_back({static_cast<size_t>(it->position()), name,
                       keyLiteral ? args[1].substr(1, args[1].size() - 2) : args[1], out, keyLiteral});
    }
    // A helper that reads a key it is given (a parameter): its callers name the key and the field.
    std::vector<Found> viaHelpers;
    std::set<size_t> helperCalls;
    static const std::regex signature(R"re(\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?\{)re");
    for (const Found& r : found) {
      if (r.keyIsLiteral || readerType(r.reader).empty()) continue;
      std::string before = t.substr(0, r.at);
      std::string fname, params;
      size_t bodyAt = 0;
      for (auto it = std::sregex_iterator(before.begin(), before.end(), signature); it != std::sregex_iterator();
           ++it) {
        fname = (*it)[1];
        params = (*it)[2];
        bodyAt = it->position() + it->length() - 1;
      }
      std::vector<std::string> names;
      size_t defaulted = 0;  // trailing parameters with a default, which a call may leave out
      for (const std::string& p : arguments("(" + params + ")", 0)) {
        const auto eq = p.find('=');
        if (eq != std::string::npos) ++defaulted;
        names.push_back(lastIdentifier(eq == std::string::npos ? p : p.substr(0, eq)));
      }
      const auto keyIdx = std::find(names.begin(), names.end(), r.key) - names.begin();
      const auto outIdx = std::find(names.begin(), names.end(), r.out) - names.begin();
      if (fname.empty() || keyIdx == static_cast<long>(names.size())) {
        problems_.push_back(f.path + ": a read whose key \"" + r.key + "\" is neither a literal nor a parameter");
        continue;
      }
      // A reader of its own (it fills a local): its callers are checked under its name.
      if (outIdx == static_cast<long>(names.size())) continue;
      size_t close = 0;
      arguments(t, bodyAt, &close);
      const bool refused = t.substr(bodyAt, close - bodyAt).find("{" + r.out + ".empty()") != std::string::npos;
      for (const Found& c : found) {
        if (c.reader != fname || !c.keyIsLiteral) continue;
        std::vector<std::string> args = arguments(t, t.find('(', c.at));
        if (args.size() > names.size() || args.size() + defaulted < names.size()) continue;
        helperCalls.insert(c.at);
        viaHelpers.push_back(
            {c.at, r.reader, args[keyIdx].substr(1, args[keyIdx].size() - 2), args[outIdx], true, true});
        if (refused) refusedAt_.push_back({c.at, args[outIdx] + ".empty()"});
      }
    }
    for (const Found& r : viaHelpers) found.push_back(r);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });

    std::map<std::pair<std::string, std::string>, std::string>& keyOf = keyOf_;
    auto addRead = [&](const std::string& record, const std::string& member, const std::string& key,
                       const std::string& type, size_t at) {
      keyOf[{record, member}] = key;
      reads_.push_back({record, f.folder, key, type, f.path + " at offset " + std::to_string(at)});
    };
    for (size_t i = 0; i < found.size(); ++i) {
      const Found& r = found[i];
      if (!r.keyIsLiteral || (helperCalls.contains(r.at) && !r.viaHelper)) continue;
      const std::string type = readerType(r.reader);
      auto target = resolve(decls, f.folder, chain(r.out), r.at);
      if (type.empty()) {
        if (target)
          problems_.push_back(f.path + ": " + r.reader + " fills " + r.out + " from \"" + r.key +
                              "\" and is no reader this test knows");
        continue;
      }
      if (target) {
        addRead(target->record, target->member, r.key, type, r.at);
        continue;
      }
      // An object read whose fields are filled further on: the first deeper read names it.
      bool placed = false;
      for (size_t j = i + 1; j < found.size() && !placed; ++j) {
        auto inner = resolve(decls, f.folder, chain(found[j].out), found[j].at);
        if (inner && !inner->outer.empty() && !readerType(found[j].reader).empty()) {
          addRead(inner->outer.back().first, inner->outer.back().second, r.key, type, r.at);
          placed = true;
        }
      }
      if (!placed) problems_.push_back(f.path + ": no record field found for the read of \"" + r.key + "\"");
    }
    // A key looked up by hand: the record field assigned or used next.
    static const std::regex lookup(R"re((?:->|\.)(?:find|if_contains)\("(\w+)"\))re");
    static const std::regex member(R"re(\b([A-Za-z_]\w*)(?:\.|->)([A-Za-z_]\w*))re");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), lookup); it != std::sregex_iterator(); ++it) {
      const size_t from = it->position() + it->length();
      const std::string after = t.substr(from, 400);
      bool placed = false;
      for (auto m = std::sregex_iterator(after.begin(), after.end(), member); m != std::sregex_iterator() && !placed;
           ++m) {
        const std::string record = typeAt(decls, (*m)[1], from);
        if (!record.empty() && hasMember(record, (*m)[2])) {
          addRead(record, (*m)[2], (*it)[1], "object", from);
          placed = true;
        }
      }
      if (!placed) problems_.push_back(f.path + ": no record field found for the lookup of \"" + (*it)[1].str() + "\"");
    }
    // Form fields of a multipart request.
    static const std::regex formValue(R"re(\b([A-Za-z_]\w*)\.([A-Za-z_]\w*)\s*=\s*\w+->value\("([^"]+)"\))re");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), formValue); it != std::sregex_iterator(); ++it) {
      const std::string record = typeAt(decls, (*it)[1], it->position());
      if (record.empty()) continue;
      keyOf[{record, (*it)[2]}] = (*it)[3];
      form_.push_back({record, f.folder, (*it)[3], "string", f.path});
    }
    for (const auto& [at, expr] : refusedAt_) helperRefusals_[f.path].push_back({at, expr});
    refusedAt_.clear();
  }

  // Refusals: {field.empty(), "text"} in a list of required fields, and
  // if (field.empty()) return c.abortWithError(400, ...).
  void refusals(const File& f, bool service = false) {
    const std::string& t = f.text;
    const std::vector<Decl> decls = declarations(t);
    std::vector<std::pair<size_t, std::string>> checks;
    if (service) {
      // if (data.field.empty()) { log(...); return fail(...); }, the logging call optional.
      static const std::regex failed(
          R"(\bif\s*\(\s*([A-Za-z_][\w.>\-]*\.empty\(\))\s*\)\s*\{\s*(?:[\w:.>\-]+\([^;]*\);\s*)?return\s+fail\()");
      for (auto it = std::sregex_iterator(t.begin(), t.end(), failed); it != std::sregex_iterator(); ++it)
        checks.push_back({static_cast<size_t>(it->position()), (*it)[1]});
    } else {
      checks = helperRefusals_[f.path];
    }
    static const std::regex listed(R"re(\{\s*([!&]*\s*[A-Za-z_][\w.>()\-]*(?:\s*<\s*\d+)?)\s*,\s*"[^"]*"\s*\})re");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), listed); it != std::sregex_iterator() && !service; ++it)
      checks.push_back({static_cast<size_t>(it->position()), (*it)[1]});
    static const std::regex early(
        R"(\bif\s*\(\s*([!&]*[A-Za-z_][\w.>()\-]*)\s*\)\s*return\s+c\.abortWithError\(\s*400)");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), early); it != std::sregex_iterator() && !service; ++it)
      checks.push_back({static_cast<size_t>(it->position()), (*it)[1]});
    for (const auto& [at, expr] : checks) {
      if (expr.find("empty") == std::string::npos && expr.find("size") == std::string::npos && expr[0] != '!' &&
          expr[0] != '&')
        continue;
      auto target = resolve(decls, f.folder, chain(expr), at);
      if (!target) continue;
      auto key = keyOf_.find({target->record, target->member});
      if (key == keyOf_.end()) {
        problems_.push_back(f.path + ": a refusal on " + expr + ", a field no key was read into");
        continue;
      }
      required_[{target->record, f.folder}].insert(key->second);
      // A required field inside an object that is not optional makes the object required too.
      for (size_t k = target->outer.size(); k-- > 0;) {
        if (target->outerOptional[k]) break;
        auto outer = keyOf_.find(target->outer[k]);
        if (outer != keyOf_.end()) required_[{target->outer[k].first, f.folder}].insert(outer->second);
      }
    }
  }

  std::map<std::string, std::vector<std::pair<std::string, std::map<std::string, std::string>>>> structs_;
  std::map<std::string, std::string> returns_;
  std::vector<File> files_, services_;
  std::vector<Read> reads_, form_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> required_;
  std::map<std::pair<std::string, std::string>, std::string> keyOf_;  // (record, member) -> key
  std::vector<std::pair<size_t, std::string>> refusedAt_;
  std::map<std::string, std::vector<std::pair<size_t, std::string>>> helperRefusals_;
  std::vector<std::string> problems_;
};

// The JSON type a property of the document stands for: references resolved, an enumeration as
// the type of its values, a list as its item type in brackets.
std::string documentedType(const boost::json::object& defs, const boost::json::object& schema) {
  if (auto ref = schema.if_contains("$ref")) {
    std::string_view name = ref->as_string();
    name.remove_prefix(std::string_view("#/definitions/").size());
    const auto& def = defs.at(name).as_object();
    return def.contains("enum") ? std::string(def.at("type").as_string()) : "object";
  }
  const std::string type(schema.at("type").as_string());
  if (type == "array") return "[" + documentedType(defs, schema.at("items").as_object()) + "]";
  return type;
}

// Every field a handler reads is a property of its record's definition with the JSON type the
// handler reads; every field a handler refuses to do without is marked required, and nothing
// else is; the multipart form fields are described.
TEST(ApiDocument, BodyDefinitionsHoldWhatTheHandlersRead) {
  boost::json::object doc = readRegistered();
  const auto& defs = doc["definitions"].as_object();
  HandlerSource source(MERIDIAN_SOURCE_DIR);
  for (const std::string& p : source.problems()) ADD_FAILURE() << p;

  // The definition of a record: the one whose name ends in the struct's name, and when two
  // packages have a struct of that name, the one of the reading folder's package.
  auto definitionOf = [&](const std::string& record, const std::string& folder) -> std::string {
    std::vector<std::string> names;
    for (const auto& kv : defs) {
      std::string_view n = kv.key();
      if (n.ends_with("." + record)) names.emplace_back(n);
    }
    if (names.size() <= 1) return names.empty() ? "" : names[0];
    const std::string package = folder.substr(0, folder.find('/'));
    for (const std::string& n : names)
      if (n.find("_pkg_" + package + "_") != std::string::npos) return n;
    return "";
  };
  // Described in words: quoted in an operation's description, or a form parameter.
  auto described = [&](const std::string& key) {
    for (const auto& [path, item] : doc["paths"].as_object()) {
      for (const auto& [method, op] : item.as_object()) {
        if (op.at("description").as_string().find("\"" + key + "\"") != std::string::npos) return true;
        for (const auto& param : op.at("parameters").as_array())
          if (param.at("in") == "formData" && param.at("name").as_string() == key) return true;
      }
    }
    return false;
  };

  std::set<std::string> readRecords;
  for (const auto& r : source.reads()) {
    const std::string def = definitionOf(r.record, r.folder);
    if (def.empty()) {
      // A record with no definition of its own (the JSON twin of a form route) must be
      // described in words.
      EXPECT_TRUE(described(r.key)) << r.record << "." << r.key << " is read (" << r.where << ") and described nowhere";
      continue;
    }
    readRecords.insert(def);
    const auto& props = defs.at(def).at("properties").as_object();
    auto* prop = props.if_contains(r.key);
    if (prop == nullptr) {
      ADD_FAILURE() << def << " lacks \"" << r.key << "\", which the server reads (" << r.where << ")";
      continue;
    }
    EXPECT_EQ(documentedType(defs, prop->as_object()), r.type) << def << "." << r.key << " (" << r.where << ")";
  }
  for (const auto& r : source.formFields()) {
    EXPECT_TRUE(described(r.key)) << "the form field \"" << r.key << "\" of " << r.where << " is described nowhere";
  }
  // Required, both ways, for every record the handlers read.
  for (const std::string& def : readRecords) {
    std::set<std::string> marked;
    if (auto* req = defs.at(def).as_object().if_contains("required"))
      for (const auto& k : req->as_array()) marked.insert(std::string(k.as_string()));
    std::set<std::string> refused;
    for (const auto& [recordAndFolder, keys] : source.required())
      if (definitionOf(recordAndFolder.first, recordAndFolder.second) == def) refused.insert(keys.begin(), keys.end());
    EXPECT_EQ(marked, refused) << def;
  }
  // Every request record the gateway has a struct for is one the scan found read: a handler
  // whose reads the scan no longer recognises fails here instead of passing unseen.
  for (const auto& [path, item] : doc["paths"].as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      for (const auto& param : op.at("parameters").as_array()) {
        if (param.at("in") != "body") continue;
        std::string_view ref = param.at("schema").at("$ref").as_string();
        ref.remove_prefix(std::string_view("#/definitions/").size());
        const std::string record(ref.substr(ref.rfind('.') + 1));
        if (!ref.starts_with(kRecordPrefix) || !source.isStruct(record)) continue;
        EXPECT_TRUE(readRecords.contains(std::string(ref))) << path << ": no read of " << ref << " found";
      }
    }
  }
}

}  // namespace
}  // namespace meridian::docs
