#include "shell/gtk/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <regex>
#include <string>

namespace brindlewick {
namespace {

TEST(DecodeBridgeMessage, AcceptsInvokeAndOpen) {
  auto call = decode_bridge_message(R"({"kind":"invoke","name":"set_settings","args":{"settings":{"autoSync":true}}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  const auto& invoke = std::get<InvokeMessage>(*call);
  EXPECT_EQ(invoke.name, "set_settings");
  EXPECT_EQ(to_compact(invoke.args), R"({"settings":{"autoSync":true}})");

  for (const char* text : {R"({"kind":"invoke","name":"quit"})", R"({"kind":"invoke","name":"quit","args":null})"}) {
    auto bare = decode_bridge_message(text);
    ASSERT_TRUE(bare.has_value()) << text;
    EXPECT_EQ(std::get<InvokeMessage>(*bare).args, Json::object()) << text;
  }

  auto open = decode_bridge_message(R"({"kind":"open","url":"https://example.com/x?y=1"})");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(std::get<OpenMessage>(*open).url, "https://example.com/x?y=1");

  auto locale = decode_bridge_message(R"({"kind":"locale","locale":"ar"})");
  ASSERT_TRUE(locale.has_value());
  EXPECT_EQ(std::get<LocaleMessage>(*locale).locale, "ar");

  auto painted = decode_bridge_message(R"({"kind":"painted"})");
  ASSERT_TRUE(painted.has_value());
  EXPECT_TRUE(std::holds_alternative<PaintedMessage>(*painted));
}

// Arguments that are no object reach the dispatcher as they are: an unknown
// name is then still "not found", and a command reads them as lacking its member.
TEST(DecodeBridgeMessage, PassesArgumentsThatAreNoObjectOn) {
  struct Case {
    const char* text;
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","name":"get_setting","args":5})", "get_setting", "5"},
      {R"({"kind":"invoke","name":"set_settings","args":[]})", "set_settings", "[]"},
      {R"({"kind":"invoke","name":"get_settings","args":"{}"})", "get_settings", R"("{}")"},
      {R"({"kind":"invoke","name":"quit","args":false})", "quit", "false"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_bridge_message(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    const auto& invoke = std::get<InvokeMessage>(*decoded);
    EXPECT_EQ(invoke.name, c.name) << c.text;
    EXPECT_EQ(to_compact(invoke.args), c.args) << c.text;
  }
}

TEST(DecodeBridgeMessage, RejectsWhatThePageCannotHaveMeant) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","name":7})", "malformed bridge message"},
      {R"({"kind":"invoke"})", "malformed bridge message"},
      {R"({"kind":"open"})", "malformed bridge message"},
      {R"({"kind":"open","url":null})", "malformed bridge message"},
      {R"({"kind":"locale"})", "malformed bridge message"},
      {R"({"kind":"locale","locale":["ar"]})", "malformed bridge message"},
      {R"({"kind":"eval","name":"x"})", "malformed bridge message"},
      {R"({"name":"quit"})", "malformed bridge message"},
      {R"({"kind":"invoke","name":"quit","name":"get_config"})", "malformed bridge message"},
      {R"(["invoke","quit"])", "malformed bridge message"},
      {"not json", "malformed bridge message"},
      {"", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_bridge_message(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// Only the top frame's script knows the secret; a frame that posts on its
// own (an about:blank <iframe> sees the same message handler) does not.
TEST(UnsealBridgeMessage, TakesOnlyTextsThatStartWithTheSecret) {
  const std::string secret = make_bridge_secret();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}"))) << secret;
  EXPECT_NE(secret, make_bridge_secret());

  const std::string message = R"({"kind":"invoke","name":"get_config"})";
  EXPECT_EQ(unseal_bridge_message(secret + message, secret).value(), message);
  EXPECT_EQ(unseal_bridge_message(secret, secret).value(), "");
  const std::string refused[] = {
      message, secret.substr(0, 31) + message, std::string(32, '0') + message, " " + secret + message, "",
  };
  for (const auto& text : refused) {
    const auto unsealed = unseal_bridge_message(text, secret);
    EXPECT_EQ(unsealed ? "taken: " + std::string(*unsealed) : unsealed.error(), "not the app's page") << text;
  }
  EXPECT_FALSE(unseal_bridge_message(message, "")) << "no secret, no message";
}

TEST(OpensExternally, OnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://brindlewick.app/dashboard", true},
      {"http://localhost:3000/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:team@example.com", true},
      {"tel:+4930123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"brindlewick://app/index.html", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"https", false},
      {" https://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_externally(c.url), c.opens) << c.url;
}

TEST(IsAppPage, OnlyTheAppOrigin) {
  EXPECT_TRUE(is_app_page("brindlewick://app/index.html"));
  EXPECT_TRUE(is_app_page("brindlewick://app/"));
  EXPECT_FALSE(is_app_page("brindlewick://app"));
  EXPECT_FALSE(is_app_page("brindlewick://apple/index.html"));
  EXPECT_FALSE(is_app_page("https://brindlewick.app/"));
  EXPECT_FALSE(is_app_page("about:blank"));
  EXPECT_FALSE(is_app_page(""));
}

// The injected script, run by JavaScriptCore against a stand-in for WebKit's
// message handler that answers like the host: a JSON text, or a rejection
// with an Error carrying the error text.
class BridgeScript : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    context_ = jsc_context_new();
    run(R"JS(
      var window = globalThis;
      var SECRET = ')JS" +
        std::string(kSecret) + R"JS(';
      var posted = [];
      var clickListeners = [];
      window.addEventListener = (type, listener) => { if (type === 'click') clickListeners.push(listener); };
      const stringify = JSON.stringify;
      window.webkit = { messageHandlers: { host: { postMessage(text) {
        posted.push(text);
        if (!text.startsWith(SECRET)) return Promise.reject(new Error("not the app's page"));
        const message = JSON.parse(text.slice(SECRET.length));
        if (message.name === 'fails') return Promise.reject(new Error('no HOME'));
        if (message.name === 'quit') return Promise.resolve(undefined);
        return Promise.resolve(stringify({ echoed: message.args, text: 'a "quoted" \u2028 line' }));
      } } } };
    )JS");
    run(std::string(bridge_script(kSecret)));
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates `code`; the JSON text of its value.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), -1);
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << "\n in: " << code;
      jsc_context_clear_exception(context_);
    }
    char* json = jsc_value_to_json(value, 0);
    std::string out = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, InvokeResolvesWithTheParsedValue) {
  run("var result; window.brindlewick.invoke('get_config', {a: [1, 2]}).then((v) => { result = v; });");
  EXPECT_EQ(run("result"), "{\"echoed\":{\"a\":[1,2]},\"text\":\"a \\\"quoted\\\" \u2028 line\"}");
  EXPECT_EQ(run("posted[0].slice(SECRET.length)"),
            R"("{\"kind\":\"invoke\",\"name\":\"get_config\",\"args\":{\"a\":[1,2]}}")");

  run("window.brindlewick.invoke('get_settings')");  // no arguments: null, read as {}
  EXPECT_EQ(run("JSON.parse(posted[1].slice(SECRET.length)).args"), "null");

  run("var quitResult = 'unset'; window.brindlewick.invoke('quit').then((v) => { quitResult = v; });");
  EXPECT_EQ(run("quitResult"), "null");
}

TEST_F(BridgeScript, SetLocaleTellsTheHostThePagesLanguage) {
  run("var told = 'unset'; window.brindlewick.setLocale('ar').then((v) => { told = v; });");
  EXPECT_EQ(run("told"), "null");
  EXPECT_EQ(run("posted[0]"), "\"" + std::string(kSecret) + R"({\"kind\":\"locale\",\"locale\":\"ar\"}")");
}

TEST_F(BridgeScript, PaintedTellsTheHostThePageIsDrawn) {
  run("var told = 'unset'; window.brindlewick.painted().then((v) => { told = v; });");
  EXPECT_EQ(run("told"), "null");
  EXPECT_EQ(run("posted[0]"), "\"" + std::string(kSecret) + R"({\"kind\":\"painted\"}")");
}

TEST_F(BridgeScript, InvokeRejectsWithAnErrorCarryingTheText) {
  run("var failure; window.brindlewick.invoke('fails', {}).catch((e) => { failure = [e instanceof Error, e.message]; "
      "});");
  EXPECT_EQ(run("failure"), R"([true,"no HOME"])");

  // Arguments that cannot become JSON reject too, rather than throwing at the caller.
  run("var cyclic = {}; cyclic.self = cyclic; var thrown = 'none';"
      "try { window.brindlewick.invoke('get_config', cyclic).catch((e) => { thrown = e instanceof Error; }); }"
      "catch (e) { thrown = 'synchronously'; }");
  EXPECT_EQ(run("thrown"), "true");
}

TEST_F(BridgeScript, ListenersHearEventsUntilTheyUnlisten) {
  run(R"JS(
    var heard = [];
    var stop = window.brindlewick.listen('sync-state', (e) => heard.push(['a', e.event, e.payload]));
    window.brindlewick.listen('sync-state', (e) => { throw new Error('one bad listener'); });
    window.brindlewick.listen('other', (e) => heard.push(['other', e.payload]));
    var console = { error() {} };
  )JS");
  run(event_script("sync-state", Json("started")));
  run("stop()");
  run(event_script("sync-state", Json("finished")));
  run(event_script("other", Json::parse(R"({"quote":"\"); heard.push('injected'); (\""})")));
  EXPECT_EQ(run("heard"), R"([["a","sync-state","started"],["other",{"quote":"\"); heard.push('injected'); (\""}]])");
}

TEST_F(BridgeScript, TheApiCannotBeReplacedByThePage) {
  run("window.brindlewick = null; window.brindlewick.invoke = null;");
  EXPECT_EQ(run("typeof window.brindlewick.invoke"), R"("function")");
  // Injected twice (a reload racing the script): the first stays.
  run(bridge_script("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(run("clickListeners.length"), "1");
}

// What the page can replace once it runs, it replaces too late to read the
// secret: every message still carries it, and none of the page's code saw it.
TEST_F(BridgeScript, ThePageNeverSeesTheSecret) {
  run(R"JS(
    var seen = [];
    const channel = window.webkit.messageHandlers.host;
    channel.postMessage = (text) => { seen.push(text); return Promise.resolve('null'); };
    JSON.stringify = (value) => { seen.push('stringify'); return '{}'; };
    Object.prototype.toJSON = function () { seen.push(Object.keys(this)); return this; };
    String.prototype.concat = () => { seen.push('concat'); return ''; };
    var answer; window.brindlewick.invoke('get_config', {}).then((v) => { answer = v; });
  )JS");
  EXPECT_EQ(run("posted.length === 1 && posted[0].startsWith(SECRET)"), "true");
  EXPECT_EQ(run("seen.some((s) => String(s).includes(SECRET))"), "false");
  EXPECT_EQ(run("answer.echoed"), "{}");
}

TEST(EventScript, IsSafeBeforeThePageListens) {
  JSCContext* context = jsc_context_new();
  g_object_unref(jsc_context_evaluate(context, "var window = globalThis;", -1));
  JSCValue* value = jsc_context_evaluate(context, event_script("sync-state", "error").c_str(), -1);
  EXPECT_EQ(jsc_context_get_exception(context), nullptr);
  g_object_unref(value);
  g_object_unref(context);
}

}  // namespace
}  // namespace brindlewick
