/*
 * Checks the API document and its viewer from the outside: the document is registered, read back
 * as text, parsed and compared with fixed counts, names and key orders. Document tests register it
 * themselves, so each can run alone and in any order. A further group serves the viewer route,
 * first by calling the engine directly, then through a real HTTP server with headless Chromium.
 * The totals of 85 paths and 88 operations recur in the structure, validator and browser tests, so
 * a route added to or dropped from the document changes several tests at once.
 */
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

// A scratch folder of the test's own, removed afterwards.
struct Scratch {
  // The random number keeps test processes that run at the same time out of each other's folders.
  // The destructor deletes the whole tree, so nothing in it may be needed once the object is gone.
  fs::path dir = fs::temp_directory_path() / ("meridian-docs-" + std::to_string(std::random_device{}()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

// Runs a shell command of fixed words and test paths; its standard output.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  // The string goes through the shell, which is why callers put paths in single quotes and write
  // their own redirections. Only standard output is captured; a caller that wants the error text
  // too adds 2>&1.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end and gives its wait status, not the bare exit code: on
  // Linux an exit with 1 arrives here as 256. Zero still means a normal exit with code 0, which is
  // the only value the callers compare with.
  int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

TEST(ApiDocument, TopLevelAndInfo) {
  boost::json::object doc = readRegistered();
  std::vector<std::string> keys;
  // A parsed Boost.JSON object iterates in the order of the text, while comparing two objects
  // ignores order. Copying the keys into a vector is what makes the order part of the check.
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // The registered host and base path are empty, which OpenAPI 2.0 writes by leaving them out.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemes", "swagger", "info", "paths", "definitions", "securityDefinitions",
                                            "security"}));
  // Indexing a non-const object inserts a null under a missing key, so an absent member shows up
  // as a failed comparison and not as an exception. The keys above therefore have to be collected
  // before the first lookup.
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["schemes"], boost::json::array{});
  const auto& info = doc["info"].as_object();
  EXPECT_EQ(info.at("title"), "Meridian");
  EXPECT_EQ(info.at("description"), "Meridian - parlo");
  EXPECT_EQ(info.at("version"), "1.0");
  EXPECT_EQ(info.at("contact"), boost::json::object{});
  // The key every route but the passkey pages takes, so that the viewer's "Try it out" sends it.
  EXPECT_EQ(doc["securityDefinitions"],
            (boost::json::object{{"ApiKeyAuth", {{"type", "apiKey"}, {"in", "header"}, {"name", "apikey"}}}}));
  EXPECT_EQ(doc["security"], (boost::json::array{boost::json::object{{"ApiKeyAuth", boost::json::array{}}}}));
}

TEST(ApiDocument, PlaceholdersAreFilledFromTheRegisteredValues) {
  SwaggerInfo info = swaggerInfo();
  // A separate instance name leaves the document under "swagger", which the other tests read,
  // untouched by the odd values set here.
  info.InfoInstanceName = "quoting";
  // The quotes, line break and backslash must be escaped on the way into the JSON text, or the
  // parse below fails or gives back another string. The {{.Title}} at the end would turn into the
  // title if filled-in values were scanned again.
  info.Description = "say \"hi\"\n\\ back {{.Title}}";
  info.Title = "Meridian \"test\"";
  // Other delimiters in the registered values must not keep the placeholders from being filled:
  // the title, host and schemes are still expected in the result.
  info.LeftDelim = "[[";
  info.RightDelim = "]]";
  info.Schemes = {"https", "http"};
  info.Host = "api.example.test";
  info.BasePath = "/v1";
  Register(info);
  auto text = ReadDoc("quoting");
  ASSERT_TRUE(text.has_value());
  boost::json::object doc = boost::json::parse(*text).as_object();
  // A value is filled in as it is, never read as a placeholder itself.
  EXPECT_EQ(doc["info"].as_object()["description"], "say \"hi\"\n\\ back {{.Title}}");
  EXPECT_EQ(doc["info"].as_object()["title"], "Meridian \"test\"");
  EXPECT_EQ(doc["schemes"], (boost::json::array{"https", "http"}));
  // With a host and base path set, both keys appear, between "info" and "paths". The list is taken
  // before doc["host"] and doc["basePath"] are looked up, since those lookups would themselves add
  // missing keys.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath", "paths", "definitions",
                                            "securityDefinitions", "security"}));
  EXPECT_EQ(doc["host"], "api.example.test");
  EXPECT_EQ(doc["basePath"], "/v1");
  auto missing = ReadDoc("never-registered");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNoDocument));
}

TEST(ApiDocument, OperationsTagsAndParameters) {
  boost::json::object doc = readRegistered();
  const auto& paths = doc["paths"].as_object();
  EXPECT_EQ(paths.size(), 85u);
  // Tallies over the whole document, compared after the loops. Methods, tags and bodies are
  // compared as complete maps, so an unexpected entry fails; answers are checked code by code, so
  // a further status code goes unnoticed there.
  std::map<std::string, int> methods, tags, bodies, answers;
  int instanceIdPaths = 0;
  for (const auto& [path, item] : paths) {
    for (const std::string_view hidden : {"/server/ok", "/ws", "/manager", "/swagger", "/favicon.ico"})
      EXPECT_FALSE(std::string_view(path).starts_with(hidden)) << path;
    for (const auto& [method, opValue] : item.as_object()) {
      ++methods[method];
      const auto& op = opValue.as_object();
      std::vector<std::string> keys;
      for (const auto& kv : op) keys.emplace_back(kv.key());
      std::vector<std::string> want{"description", "consumes",   "produces", "tags",
                                    "summary",     "parameters", "responses"};
      // The passkey pages are reached without the key.
      if (std::string_view(path).starts_with("/passkey-ceremony/")) {
        // The empty array overrides the document-wide "security" entry for this operation, which
        // is how OpenAPI 2.0 says that no key is needed. The key has to come last, because the
        // operation's keys are compared in order.
        want.emplace_back("security");
        EXPECT_EQ(op.at("security"), boost::json::array{}) << path;
      }
      EXPECT_EQ(keys, want) << path;
      // Ends the test on a wrong size, because the next line takes element 0.
      ASSERT_EQ(op.at("tags").as_array().size(), 1u) << path;
      ++tags[std::string(op.at("tags").as_array()[0].as_string())];
      EXPECT_EQ(op.at("produces"), boost::json::array{"application/json"});
      for (const auto& p : op.at("parameters").as_array()) {
        const auto& param = p.as_object();
        if (param.at("in") == "body") {
          ++bodies[std::string(param.at("name").as_string())];
          EXPECT_EQ(param.at("required"), true);
        }
        // Counts parameters and not paths: two methods on one path that both take instanceId add
        // two.
        if (param.at("name") == "instanceId") ++instanceIdPaths;
      }
      for (const auto& [code, answer] : op.at("responses").as_object()) {
        ++answers[code];
        EXPECT_TRUE(answer.as_object().at("schema").as_object().contains("$ref")) << path << " " << code;
      }
    }
  }
  // The four methods add up to 88 operations on 85 paths, so some paths carry more than one
  // method. The tags below also add up to 88, as each operation has exactly one.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"post", 69}, {"get", 15}, {"delete", 3}, {"put", 1}}));
  EXPECT_EQ(tags, (std::map<std::string, int>{{"Instance", 17},
                                              {"Group", 12},
                                              {"Send Message", 12},
                                              {"User", 12},
                                              {"Message", 8},
                                              {"Chat", 7},
                                              {"Label", 6},
                                              {"Newsletter", 6},
                                              {"Community", 3},
                                              {"Passkey", 3},
                                              {"Call", 1},
                                              {"Polls", 1}}));
  EXPECT_EQ(bodies, (std::map<std::string, int>{
                        {"message", 59}, {"instance", 4}, {"proxy", 1}, {"settings", 1}, {"response", 1}}));
  EXPECT_EQ(instanceIdPaths, 8);
  // A code occurs at most once per operation, so 88 means that every operation documents a 200
  // answer, and 87 that a single one has no 500. The body parameters above add up to 66.
  EXPECT_EQ(answers["200"], 88);
  EXPECT_EQ(answers["500"], 87);
  EXPECT_EQ(answers["400"], 73);
  EXPECT_EQ(answers["503"], 3);
  EXPECT_EQ(doc["paths"].at("/send/status/media").at("post").at("consumes"),
            (boost::json::array{"application/json", "multipart/form-data"}));
  EXPECT_EQ(doc["paths"].at("/instance/logs/{instanceId}").at("get").at("consumes"), boost::json::array{});
}

// Definitions by kind: the free-form object, the gateway's records, the library's records
// and text enumerations, and the message schemas' messages and enumerations.
TEST(ApiDocument, DefinitionsByKind) {
  boost::json::object doc = readRegistered();
  const auto& defs = doc["definitions"].as_object();
  std::map<std::string, int> kinds;
  int objects = 0, intEnums = 0, textEnums = 0;
  for (const auto& [name, def] : defs) {
    // The kind is what stands before the first dot, after the gateway's prefix is cut off.
    // "github_com_MeridianAPI_meridian_pkg_sendMessage_service.TextStruct" counts as
    // "sendMessage_service", and "waE2E.Message" as "waE2E". A name with neither the prefix nor a
    // dot becomes "unnamed".
    std::string_view n = name;
    std::string kind;
    if (n.starts_with("github_com_MeridianAPI_meridian_pkg_")) {
      std::string_view rest = n.substr(std::string_view("github_com_MeridianAPI_meridian_pkg_").size());
      kind = std::string(rest.substr(0, rest.find('.')));
    } else if (n.find('.') != std::string_view::npos) {
      kind = std::string(n.substr(0, n.find('.')));
    } else {
      kind = "unnamed";
    }
    ++kinds[kind];
    const auto& d = def.as_object();
    if (d.contains("enum")) {
      // The two arrays run in parallel, the name at an index belonging to the value at the same
      // index, so they must be equally long. Any enumeration whose type is not "integer" is
      // counted as text.
      EXPECT_EQ(d.at("enum").as_array().size(), d.at("x-enum-varnames").as_array().size()) << name;
      (d.at("type") == "integer" ? intEnums : textEnums)++;
    } else {
      EXPECT_EQ(d.at("type"), "object") << name;
      ++objects;
    }
  }
  EXPECT_EQ(kinds["server"], 1);  // the free-form object
  EXPECT_EQ(kinds["sendMessage_service"], 19);
  EXPECT_EQ(kinds["user_service"], 7);
  EXPECT_EQ(kinds["waE2E"], 262);
  EXPECT_EQ(kinds["waAICommon"], 104);
  EXPECT_EQ(kinds["waAICommonDeprecated"], 21);
  EXPECT_EQ(kinds["waCommon"], 3);
  EXPECT_EQ(kinds["waVnameCert"], 3);
  EXPECT_EQ(kinds["waStatusAttributions"], 2);
  EXPECT_EQ(kinds["waAdv"], 1);
  EXPECT_EQ(kinds["waCompanionReg"], 1);
  EXPECT_EQ(kinds["waMmsRetry"], 1);
  EXPECT_EQ(intEnums, 112);
  EXPECT_EQ(objects, 362);
  // The three shapes cover everything: 362 objects, 112 integer enumerations and 5 text
  // enumerations make 479.
  EXPECT_EQ(defs.size(), 479u);
  EXPECT_EQ(kinds["types"] + kinds["parlo"], 13);
  EXPECT_EQ(textEnums, 5);
  EXPECT_EQ(kinds["group_service"], 10);
  EXPECT_EQ(kinds["message_service"], 8);
  EXPECT_EQ(kinds["instance_service"], 6);
  EXPECT_EQ(kinds["newsletter_service"], 4);
  EXPECT_EQ(kinds["label_service"], 3);
  EXPECT_EQ(kinds["poll_model"], 3);
  EXPECT_EQ(kinds["chat_service"], 2);
  EXPECT_EQ(kinds["community_service"], 2);
  EXPECT_EQ(kinds["call_service"], 1);
  EXPECT_EQ(kinds["instance_model"], 1);
  EXPECT_EQ(kinds["utils"], 1);
  // Has to follow the lookups above, as each of them adds its kind to the map if it is absent. The
  // 25 are exactly the kinds named there, "types" and "parlo" counted separately, so a kind nobody
  // listed, "unnamed" included, makes the size 26 or more.
  EXPECT_EQ(kinds.size(), 25u);  // nothing of another kind
  // The definitions are ordered by name, as the viewer lists them.
  std::string last;
  for (const auto& kv : defs) {
    // Strictly less, by byte value, so a repeated name would fail as well. The first name is
    // compared with the empty string and passes as long as it is not empty itself.
    EXPECT_LT(last, std::string(kv.key()));
    last = kv.key();
  }
  // The route keys are those the handlers bind.
  const auto& create = defs.at("github_com_MeridianAPI_meridian_pkg_instance_service.CreateStruct").as_object();
  EXPECT_EQ(create.at("properties").at("advancedSettings").at("$ref"),
            "#/definitions/github_com_MeridianAPI_meridian_pkg_instance_model.AdvancedSettings");
  std::vector<std::string> textKeys;
  for (const auto& kv :
       defs.at("github_com_MeridianAPI_meridian_pkg_sendMessage_service.TextStruct").at("properties").as_object())
    textKeys.emplace_back(kv.key());
  EXPECT_EQ(textKeys, (std::vector<std::string>{"number", "text", "id", "delay", "mentionedJid", "mentionAll",
                                                "formatJid", "quoted", "forwardingScore"}));
  // Message schemas under their JSON names; a choice's alternatives by their kind alone.
  const auto& message = defs.at("waE2E.Message").at("properties").as_object();
  EXPECT_EQ(message.at("conversation").at("type"), "string");
  EXPECT_EQ(message.at("imageMessage").at("$ref"), "#/definitions/waE2E.ImageMessage");
  EXPECT_EQ(defs.at("types.AddressingMode").at("enum"), (boost::json::array{"pn", "lid"}));
}

// What a caller cannot tell from a field's type: which fields are fetched from a URL (only http
// and https ones) or take the data itself, how poll options are named in votes, that addresses
// are text.
TEST(ApiDocument, FieldsSayWhatTheyTake) {
  boost::json::object doc = readRegistered();
  const auto& defs = doc["definitions"].as_object();
  const std::string gw = "github_com_MeridianAPI_meridian_pkg_";
  struct Case {
    std::string definition, property;
    std::vector<std::string> says;
  };
  // Each case lists fragments that must all occur in the property's description. Rewording a
  // description is fine while these words stay in it; renaming the definition or property makes
  // the lookup below throw.
  const Case cases[] = {
      {gw + "sendMessage_service.MediaStruct", "url", {"http or https URL", "Base64", "file://"}},
      {gw + "sendMessage_service.StickerStruct", "sticker", {"http or https URL"}},
      {gw + "sendMessage_service.LinkStruct", "imgUrl", {"http or https URL"}},
      {gw + "sendMessage_service.ButtonStruct", "imageUrl", {"http or https URL"}},
      {gw + "sendMessage_service.CarouselCardHeaderStruct", "imageUrl", {"http or https URL"}},
      {gw + "user_service.SetProfilePictureStruct", "image", {"http or https URL"}},
      {gw + "group_service.SetGroupPhotoStruct", "image", {"http or https URL", "data:image/jpeg;base64,"}},
      {gw + "sendMessage_service.PollStruct", "options", {"SHA-256"}},
      {gw + "poll_model.PollResults", "optionCounts", {"SHA-256"}},
      {gw + "message_service.ReactStruct", "reaction", {"\"remove\""}},
      {"types.MessageInfo", "Chat", {"address as text"}},
  };
  for (const auto& c : cases) {
    const auto& prop = defs.at(c.definition).at("properties").at(c.property).as_object();
    const auto* description = prop.if_contains("description");
    ASSERT_NE(description, nullptr) << c.definition << "." << c.property;
    for (const auto& s : c.says)
      EXPECT_NE(description->as_string().find(s), std::string::npos) << c.definition << "." << c.property << ": " << s;
  }
  // Addresses are written and read as text: no definition shows one as an object.
  EXPECT_FALSE(defs.contains("types.JID"));
  EXPECT_EQ(defs.at("types.MessageInfo").at("properties").at("Chat").at("type"), "string");
  // The JSON body of the status route, which OpenAPI 2.0 cannot list beside its form.
  const auto& status = doc["paths"].at("/send/status/media").at("post").as_object();
  // The keys are searched with their quotes, so the description has to show them as JSON keys; the
  // bare word in a sentence does not count.
  for (const char* key : {"\"type\"", "\"url\"", "\"caption\"", "\"id\""})
    EXPECT_NE(status.at("description").as_string().find(key), std::string::npos) << key;
  for (const auto& p : status.at("parameters").as_array()) EXPECT_NE(p.at("name"), "url") << "the form takes no URL";
}

// Every definition is there because an operation reaches it, directly or through another
// definition: a record no route takes or answers (the status-media form, say, whose fields are
// form parameters) has no place in the document.
TEST(ApiDocument, EveryDefinitionIsReachedFromAnOperation) {
  boost::json::object doc = readRegistered();
  const auto& defs = doc["definitions"].as_object();
  std::vector<std::string> pending;
  // Walks a JSON value to any depth and adds the target name of each "$ref" to pending. A lambda
  // cannot name itself, so it is handed in as self. The void return type is needed by ASSERT_TRUE,
  // which here leaves only the current call and not the test.
  auto collect = [&](auto& self, const boost::json::value& v) -> void {
    if (const auto* o = v.if_object()) {
      for (const auto& [key, inner] : *o) {
        if (key == "$ref" && inner.is_string()) {
          std::string_view ref = inner.as_string();
          ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
          pending.emplace_back(ref.substr(std::string_view("#/definitions/").size()));
        } else {
          self(self, inner);
        }
      }
    } else if (const auto* a = v.if_array()) {
      for (const auto& inner : *a) self(self, inner);
    }
  };
  collect(collect, doc["paths"]);
  std::set<std::string> reached;
  // Follows references until none are left. Once "waE2E.Message" is taken out, for example, its
  // imageMessage property puts "waE2E.ImageMessage" on the list.
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    // Skipping names already seen is what ends the loop when definitions refer to themselves or to
    // each other.
    if (!reached.insert(name).second) continue;
    ASSERT_TRUE(defs.contains(name)) << "a reference to a missing definition: " << name;
    collect(collect, defs.at(name));
  }
  for (const auto& kv : defs) EXPECT_TRUE(reached.contains(std::string(kv.key()))) << kv.key() << " is never reached";
}

// An independent OpenAPI 2.0 parser, run with node, accepts the document whole, every
// reference included.
TEST(ApiDocument, ValidOpenApi2ForAnIndependentValidator) {
  Scratch scratch;
  Register(swaggerInfo());
  auto doc = ReadDoc("swagger");
  ASSERT_TRUE(doc.has_value());
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before node opens it.
  std::ofstream(scratch.dir / "doc.json") << *doc;
  const std::string root = MERIDIAN_SOURCE_DIR;
  int status = 0;
  // NODE_PATH lets the script find its packages outside its own folder. Error output is merged in
  // so that a failure message shows it, which also means a successful run must print nothing but
  // the JSON result.
  std::string out = run("NODE_PATH='" + root + "/.deps/npm/node_modules' node '" + root +
                            "/testing/apidoc/validate.js' '" + (scratch.dir / "doc.json").string() + "' 2>&1",
                        &status);
  // Checked before parsing, as the output of a failed run need not be JSON.
  ASSERT_EQ(status, 0) << out;
  boost::json::object result = boost::json::parse(out).as_object();
  EXPECT_EQ(result["valid"], true) << out;
  EXPECT_EQ(result["swagger"], "2.0");
  EXPECT_EQ(result["paths"], 85);
  EXPECT_EQ(result["operations"], 88);
}

// The viewer route as the route table registers it.
class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three files for three outcomes: the style file is served, the redirect page lies in the same
    // folder but is not among the viewer's files, and the text file lies one level above the
    // folder handed to the viewer.
    fs::create_directories(scratch_.dir / "ui");
    std::ofstream(scratch_.dir / "ui" / "swagger-ui.css") << "body{}";
    std::ofstream(scratch_.dir / "ui" / "oauth2-redirect.html") << "not served";
    std::ofstream(scratch_.dir / "secret.txt") << "outside";
    engine_.GET("/swagger/*any", {viewer((scratch_.dir / "ui").string())});
    Register(swaggerInfo());
  }
  // Calls the engine without a socket or HTTP client, so that no client tidies up a path with ".."
  // before it reaches the route. The path must be one that decodes, since the result is
  // dereferenced at once.
  server::Response get(const std::string& path) {
    server::Request req;
    req.method = "GET";
    req.target = path;
    req.path = *server::decodePath(path);
    server::Response res;
    engine_.serve(req, res);
    return res;
  }
  // Declared before the engine and so destroyed after it: the folder outlives the handler that
  // reads from it.
  Scratch scratch_;
  server::Engine engine_;
};

TEST_F(Viewer, ServesThePageTheDocumentAndOnlyTheViewerFiles) {
  auto doc = get("/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(boost::json::parse(doc.body).at("info").at("title"), "Meridian");

  auto page = get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The page names the document relative to itself, so it loads /swagger/doc.json when opened as
  // /swagger/index.html.
  EXPECT_NE(page.body.find("\"./doc.json\""), std::string::npos);

  auto css = get("/swagger/swagger-ui.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");

  // Covers a file in the folder that is not on offer, ways out of the folder in plain and
  // percent-encoded form (%2E is a dot), an empty name, and known names with more path behind
  // them. All get the same answer, which does not tell whether such a file exists.
  for (const std::string path :
       {"/swagger/oauth2-redirect.html", "/swagger/../secret.txt", "/swagger/%2E%2E/secret.txt",
        "/swagger/ui/../secret.txt", "/swagger/", "/swagger/doc.json/x", "/swagger/swagger-ui.css/../../secret.txt"}) {
    auto res = get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "Not Found") << path;
  }
}

// The viewer, served by the HTTP server from the real swagger-ui-dist, rendered by headless
// Chromium: the page must show the operations of the document.
TEST(ViewerInBrowser, RendersTheRouteList) {
  Scratch scratch;
  Register(swaggerInfo());
  server::Engine engine;
  const std::string root = MERIDIAN_SOURCE_DIR;
  engine.GET("/swagger/*any", {viewer(root + "/.deps/npm/node_modules/swagger-ui-dist")});
  server::HttpServer http(engine);
  // Port 0 lets the system choose a free port, which http.port() reports below.
  ASSERT_TRUE(http.listen("127.0.0.1:0"));
  // Serving blocks, and so does waiting for the browser, hence the second thread. It uses http by
  // reference, so it must be joined before this test returns; destroying a thread that is still
  // joinable ends the program. That is why no ASSERT stands between here and the join, and both
  // exit statuses are checked afterwards.
  std::thread serving([&] { (void)http.serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/swagger/index.html";
  // The profile goes into the scratch folder, away from any real browser profile. The virtual time
  // budget, in milliseconds, gives the page's scripts time to fetch the document and draw the
  // operations before the page is dumped or captured.
  const std::string chromium = "chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                               (scratch.dir / "profile").string() + "' --virtual-time-budget=20000 ";
  int status = 0;
  const std::string dom = run(chromium + "--dump-dom '" + url + "' 2>/dev/null", &status);
  const std::string shot = (scratch.dir / "viewer.png").string();
  int shotStatus = 0;
  run(chromium + "--window-size=1280,2400 --screenshot='" + shot + "' '" + url + "' >/dev/null 2>&1", &shotStatus);
  (void)http.shutdown(std::chrono::seconds(5));
  serving.join();

  ASSERT_EQ(status, 0) << dom;
  // Each operation is one block whose summary holds its method and path.
  EXPECT_NE(dom.find("opblock-summary-path"), std::string::npos) << dom.substr(0, 2000);
  for (const std::string_view path : {"/instance/create", "/send/text", "/group/participant", "/community/add",
                                      "/polls/{pollMessageId}/results", "/passkey-ceremony/{token}/confirm"}) {
    // The closing quote belongs to the search, so a longer path that merely starts with this one
    // does not match.
    EXPECT_NE(dom.find("data-path=\"" + std::string(path) + "\""), std::string::npos) << path;
  }
  EXPECT_NE(dom.find("Meridian"), std::string::npos);
  size_t blocks = 0;
  // The quote ends the class attribute, which leaves out longer class names with the same
  // beginning. Each search starts one character after the last hit, so no block is counted twice.
  for (size_t at = dom.find("opblock-summary-path\""); at != std::string::npos;
       at = dom.find("opblock-summary-path\"", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 88u);

  ASSERT_EQ(shotStatus, 0);
  std::ifstream png(shot, std::ios::binary);
  // Eight zero bytes stay in place if the file cannot be read, so the comparison with the PNG
  // signature fails instead of reading stray memory.
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(fs::file_size(shot), 10000u);
}

}  // namespace
}  // namespace meridian::docs
