// App-content requests as a table over fixture files: fallbacks, failures, page policies, percent
// decoding, content sniffing and suffix types.
#include "platform/webview/asset_protocol.hpp"
#include "platform/base/text.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quenzar::fw {
namespace {

using namespace std::string_literals;

// Feeds addresses to map_asset_request over an in-memory set of files and checks the body, content
// type, page policy and log lines that come back. source_of wraps the fixture map in the two
// functions an AssetSource needs, a file lookup and a list of script hashes per page, and the
// parameterised test runs each MappingCase through it. Failures have tests of their own, which
// remove a file or make its lookup fail. The remaining tests call the helpers directly: the policy
// builder, percent decoding, content sniffing and the suffix table.
const std::string kPage = "\n  <!DOCTYPE html><html><head></head><body><div id=\"root\"></div></body></html>";
const std::string kOrigin = "quenzar-app://localhost";
const std::string kCsp = "default-src 'self'; script-src 'self' https://pay.example; style-src 'self' 'unsafe-inline'";
// kCsp with the two hashes that source_of reports for /index.html added at the end of script-src.
// The index page is expected to carry this one, the other pages plain kCsp.
const std::string kPolicy =
    "default-src 'self'; script-src 'self' https://pay.example 'sha256-AAA=' 'sha256-BBB='; "
    "style-src 'self' 'unsafe-inline'";

// Keys are decoded paths with a leading slash. Entries with zero bytes need the s suffix, since a
// plain literal would end at the first zero and cut the signature short. Some files contradict
// their names on purpose, such as a font called .js and HTML text called .svg, to show whether
// content or suffix decides.
std::map<std::string, std::string> fixture_files() {
  return {
      {"/index.html", kPage},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<h1>docs</h1>"},
      {"/assets/index-Ab_9-xYz.js", "export const x = 1;\n"},
      {"/assets/index-Q1w2E3r4.css", "body{margin:0}"},
      {"/assets/bom-00000000.css",
       "\xEF\xBB\xBF"
       "body{}"},
      {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"/icon.svg", "<html> not really an svg"},
      {"/assets/fonts/Inter/Inter-Variable.woff2", "wOF2\x00\x01\x00\x00rest"s},
      {"/assets/font-as-script.js", "wOF2\x00\x01\x00\x00rest"s},
      {"/assets/shot-12345678.png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s},
      {"/assets/photo-12345678.jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s},
      {"/assets/pic-12345678.webp", "RIFF\x24\0\0\0WEBPVP8 "s},
      {"/data.json", "{\"a\":1}"},
      {"/notes.txt", "plain words"},
      {"/script-like-page.js", "<script>alert(1)</script>"},
      {"/\xC3\xA9t\xC3\xA9.js", "let summer;"},
      {"/\xEF\xBF\xBD.js", "let broken;"},
      {"/mockServiceWorker.js", "self.addEventListener('fetch', () => {});"},
  };
}

AssetSource source_of(std::map<std::string, std::string> files) {
  // The lookup function shares ownership of the map, so the source can be copied and can outlive
  // the argument it was made from.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  return AssetSource{[shared](std::string_view path) -> std::optional<std::string> {
                       auto it = shared->find(std::string(path));
                       return it == shared->end() ? std::nullopt : std::optional<std::string>(it->second);
                     },
                     [](std::string_view path) {
                       // Only the index page has script hashes. They come back in this order, and
                       // kPolicy depends on it.
                       return path == "/index.html" ? std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"}
                                                    : std::vector<std::string>{};
                     }};
}

// The expected log lines of the three fallbacks, in the order they are tried: the path with .html,
// the path as a directory, then the index page. The path is written without its leading or
// trailing slash, so "/docs/" appears as "docs".
std::string fb_html(const std::string& p) { return "Asset `" + p + "` not found; fallback to " + p + ".html"; }
std::string fb_dir(const std::string& p) { return "Asset `" + p + "` not found; fallback to " + p + "/index.html"; }
std::string fb_index(const std::string& p) { return "Asset `" + p + "` not found; fallback to index.html"; }

struct MappingCase {
  std::string name;
  std::string uri;
  std::string served;  // fixture path whose bytes are the body
  std::string content_type;
  // Empty means that the answer must carry no policy header, as for scripts, styles and images.
  std::optional<std::string> policy;  // the page's policy header
  // One line for each fallback tried, in order; empty when the first lookup finds the file.
  std::vector<std::string> debug_lines;
};

// GoogleTest finds this by its name and signature and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class RequestMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(RequestMapping, AnswersFromTheFiles) {
  const auto& c = GetParam();
  const auto files = fixture_files();
  const auto r = map_asset_request(source_of(files), kCsp, kOrigin, c.uri);
  EXPECT_EQ(r.status, 200);
  // at() throws when a case names a file that is not in the fixtures, so a typing error there
  // fails the test.
  EXPECT_EQ(r.body, files.at(c.served));
  EXPECT_EQ(r.content_type, c.content_type);
  EXPECT_EQ(r.allow_origin, std::optional<std::string>(kOrigin));
  EXPECT_EQ(r.csp_header, c.policy);
  std::vector<std::string> lines;
  for (const auto& l : r.log) {
    // An answer that was served may log only at debug level, however many fallbacks it took.
    EXPECT_EQ(l.level, log::Level::Debug) << l.text;
    lines.push_back(l.text);
  }
  EXPECT_EQ(lines, c.debug_lines);
}

const std::string kJs = "/assets/index-Ab_9-xYz.js";

// Each case gives name, address, file served, content type, policy and log lines. For "/docs/" the
// trailing slash goes, "/docs" and "/docs.html" are missing, and "/docs/index.html" answers after
// two log lines. For "/meetings/42" all three fallbacks are logged and the index page answers with
// status 200, which lets the page handle its own routes. An empty path goes to the index page
// without a log line. A byte that is not UTF-8, such as %FF, turns into the replacement character,
// EF BF BD, before the lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMapping,
    testing::Values(
        MappingCase{"root", kOrigin + "/", "/index.html", "text/html", kPolicy, {}},
        MappingCase{"bare_origin", kOrigin, "/index.html", "text/html", kPolicy, {}},
        MappingCase{"window_query", kOrigin + "/?window=hud", "/index.html", "text/html", kPolicy, {}},
        MappingCase{"index_path", kOrigin + "/index.html", "/index.html", "text/html", kPolicy, {}},
        MappingCase{
            "script_with_query_and_fragment", kOrigin + kJs + "?v=2#top", kJs, "text/javascript", std::nullopt, {}},
        MappingCase{"fragment_before_query", kOrigin + kJs + "#a?b", kJs, "text/javascript", std::nullopt, {}},
        MappingCase{"route_falls_back_to_page",
                    kOrigin + "/meetings/42",
                    "/index.html",
                    "text/html",
                    kPolicy,
                    {fb_html("meetings/42"), fb_dir("meetings/42"), fb_index("meetings/42")}},
        MappingCase{"missing_script_gets_page_typed_html",
                    kOrigin + "/assets/gone-00000000.js",
                    "/index.html",
                    "text/html",
                    kPolicy,
                    {fb_html("assets/gone-00000000.js"), fb_dir("assets/gone-00000000.js"),
                     fb_index("assets/gone-00000000.js")}},
        MappingCase{
            "html_suffix_fallback", kOrigin + "/index", "/index.html", "text/html", kPolicy, {fb_html("index")}},
        MappingCase{
            "other_page_by_html_suffix", kOrigin + "/about", "/about.html", "text/html", kCsp, {fb_html("about")}},
        MappingCase{"directory_index",
                    kOrigin + "/docs/",
                    "/docs/index.html",
                    "text/html",
                    kCsp,
                    {fb_html("docs"), fb_dir("docs")}},
        MappingCase{"assets_dir_loses_slash",
                    kOrigin + "/assets/",
                    "/index.html",
                    "text/html",
                    kPolicy,
                    {fb_html("assets"), fb_dir("assets"), fb_index("assets")}},
        MappingCase{"percent_encoded_name",
                    kOrigin + "/assets/%69ndex-Q1w2E3r4.css",
                    "/assets/index-Q1w2E3r4.css",
                    "text/css",
                    std::nullopt,
                    {}},
        MappingCase{"percent_encoded_utf8",
                    kOrigin + "/%C3%A9t%C3%A9.js",
                    "/\xC3\xA9t\xC3\xA9.js",
                    "text/javascript",
                    std::nullopt,
                    {}},
        MappingCase{"invalid_utf8_becomes_replacement",
                    kOrigin + "/%FF.js",
                    "/\xEF\xBF\xBD.js",
                    "text/javascript",
                    std::nullopt,
                    {}},
        MappingCase{"double_slash_keeps_one",
                    kOrigin + "//mockServiceWorker.js",
                    "/mockServiceWorker.js",
                    "text/javascript",
                    std::nullopt,
                    {}},
        MappingCase{"foreign_uri_is_the_empty_path",
                    "https://elsewhere.example/logo.svg",
                    "/index.html",
                    "text/html",
                    kPolicy,
                    {}},
        MappingCase{
            "svg_by_suffix_without_sniffing", kOrigin + "/icon.svg", "/icon.svg", "image/svg+xml", std::nullopt, {}},
        MappingCase{"svg", kOrigin + "/logo.svg", "/logo.svg", "image/svg+xml", std::nullopt, {}},
        MappingCase{"woff2_by_signature",
                    kOrigin + "/assets/fonts/Inter/Inter-Variable.woff2",
                    "/assets/fonts/Inter/Inter-Variable.woff2",
                    "application/font-woff",
                    std::nullopt,
                    {}},
        MappingCase{"woff2_whatever_the_suffix",
                    kOrigin + "/assets/font-as-script.js",
                    "/assets/font-as-script.js",
                    "application/font-woff",
                    std::nullopt,
                    {}},
        MappingCase{
            "png", kOrigin + "/assets/shot-12345678.png", "/assets/shot-12345678.png", "image/png", std::nullopt, {}},
        MappingCase{"jpeg",
                    kOrigin + "/assets/photo-12345678.jpg",
                    "/assets/photo-12345678.jpg",
                    "image/jpeg",
                    std::nullopt,
                    {}},
        MappingCase{
            "webp", kOrigin + "/assets/pic-12345678.webp", "/assets/pic-12345678.webp", "image/webp", std::nullopt, {}},
        MappingCase{"json_by_suffix", kOrigin + "/data.json", "/data.json", "application/json", std::nullopt, {}},
        MappingCase{"text_by_suffix", kOrigin + "/notes.txt", "/notes.txt", "text/plain", std::nullopt, {}},
        MappingCase{"sniffed_plain_text_falls_back_to_suffix",
                    kOrigin + "/assets/bom-00000000.css",
                    "/assets/bom-00000000.css",
                    "text/css",
                    std::nullopt,
                    {}},
        MappingCase{"markup_in_a_script_sniffs_as_html",
                    kOrigin + "/script-like-page.js",
                    "/script-like-page.js",
                    "text/html",
                    std::nullopt,
                    {}}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST(RequestMappingFailure, NoPageAnswers500WithAnErrorLine) {
  auto files = fixture_files();
  // Without the index page the last fallback has nothing to serve, which is the only way to reach
  // the error answer here.
  files.erase("/index.html");
  const auto r = map_asset_request(source_of(files), kCsp, kOrigin, kOrigin + "/missing/x?q=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: missing/x");
  EXPECT_EQ(r.csp_header, std::nullopt);
  // Three fallback lines and the final error. The query is dropped before the lookup, so the lines
  // name "missing/x" without "?q=1".
  ASSERT_EQ(r.log.size(), 4u);
  EXPECT_EQ(r.log[0].text, fb_html("missing/x"));
  EXPECT_EQ(r.log[2].text, fb_index("missing/x"));
  EXPECT_EQ(r.log[3].level, log::Level::Error);
  EXPECT_EQ(r.log[3].text, "asset not found: missing/x");
}

TEST(RequestMappingFailure, UndecodableFileCountsAsAbsent) {
  // The source answers nothing for a stream that does not decode.
  const auto files = fixture_files();
  AssetSource source = source_of(files);
  auto inner = source.lookup;
  // Wraps the original lookup, held by value, and hides one file that is in the fixtures. The
  // request then takes the same fallbacks as for a missing file and ends at the index page, so the
  // type is HTML in spite of the .json suffix.
  source.lookup = [inner](std::string_view p) { return p == "/data.json" ? std::nullopt : inner(p); };
  const auto r = map_asset_request(source, kCsp, kOrigin, kOrigin + "/data.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPage);
  EXPECT_EQ(r.content_type, "text/html");
}

TEST(RequestMappingPolicy, NoPolicyConfiguredMeansNoHeader) {
  // The source still reports hashes for the page, but hashes alone must not produce a policy.
  const auto r = map_asset_request(source_of(fixture_files()), std::nullopt, kOrigin, kOrigin + "/");
  EXPECT_EQ(r.csp_header, std::nullopt);
}

TEST(PagePolicy, AddsSelfOnceAndAppendsHashesInOrder) {
  struct Case {
    std::string csp;
    std::string expected;
  };
  // Deliberately not in alphabetical order, so that sorting them would fail the test.
  const std::vector<std::string> hashes{"'sha256-b='", "'sha256-a='"};
  // In turn: 'self' already present is not repeated; a script-src without it gains it ahead of the
  // hashes; a policy without script-src gets one at the end; stray blanks and a trailing semicolon
  // are tidied away, while the order of the directives stays.
  for (const auto& c : std::vector<Case>{
           {"default-src 'self'; script-src 'self' https://x",
            "default-src 'self'; script-src 'self' https://x 'sha256-b=' 'sha256-a='"},
           {"script-src https://x; style-src 'self'",
            "script-src https://x 'self' 'sha256-b=' 'sha256-a='; style-src 'self'"},
           {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-b=' 'sha256-a='"},
           {" object-src  'none' ;script-src 'self';", "object-src 'none'; script-src 'self' 'sha256-b=' 'sha256-a='"},
       }) {
    EXPECT_EQ(build_page_policy(c.csp, hashes), c.expected) << c.csp;
  }
}

TEST(PercentDecode, ReplacesIllFormedSequences) {
  struct Case {
    std::string in, out;
  };
  // A percent sign without two hex digits after it stays as written. Bad bytes are replaced by the
  // longest valid start of a sequence: E2 82 could still have become a character, so the pair
  // gives one replacement. C0 can never begin one, and ED may not be followed by A0, so there each
  // byte gives its own, two for C0 AF and three for ED A0 80.
  for (const auto& c : std::vector<Case>{
           {"a%20b", "a b"},
           {"%e2%82%ac", "\xE2\x82\xAC"},
           {"100%", "100%"},
           {"%zz%4", "%zz%4"},
           {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong form
           {"%E2%82", "\xEF\xBF\xBD"},                             // truncated: one replacement
           {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"x%F0%9F%98%80y", "x\xF0\x9F\x98\x80y"},
       }) {
    EXPECT_EQ(quenzar::base::percent_decode_lossy(c.in), c.out) << c.in;
  }
}

TEST(Sniffing, MarkupOpeningsNeedABlankOrBracket) {
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  // Leading blanks are skipped and case is ignored, but the tag name must be followed by a blank
  // or a closing bracket. "<abbr>" begins like "<a" and goes on with a letter, and "<p" ends too
  // early, so neither counts. No type means that the bytes decide nothing. A byte order mark gives
  // text/plain, which the request mapping overrides by suffix, as its .css case shows.
  for (const auto& c : std::vector<Case>{
           {"<!doctype html>", "text/html"},
           {"\t\r\n <HtMl lang=en>", "text/html"},
           {"<a href=x>", "text/html"},
           {"<!-- note -->", "text/html"},
           {"<abbr>", std::nullopt},
           {"<htmlx>", std::nullopt},
           {"<p", std::nullopt},
           {"export default 1", std::nullopt},
           {"\xEF\xBB\xBFtext", "text/plain"},
       }) {
    EXPECT_EQ(sniff_content_type(c.bytes), c.type) << c.bytes;
  }
}

TEST(SuffixTypes, LastDotDecides) {
  struct Case {
    std::string path, type;
  };
  // An unknown or missing suffix falls back to text/html. That includes .woff2, which the request
  // mapping recognises by its signature instead, and "a.b/c", whose only dot is in the directory
  // name. For "x.tar.bin" only "bin" counts.
  for (const auto& c : std::vector<Case>{{"a/b.less", "text/css"},
                                         {"x.mjs", "text/javascript"},
                                         {"x.jsonld", "application/ld+json"},
                                         {"x.ico", "image/vnd.microsoft.icon"},
                                         {"x.tar.bin", "application/octet-stream"},
                                         {"noext", "text/html"},
                                         {"x.woff2", "text/html"},
                                         {"a.b/c", "text/html"}}) {
    EXPECT_EQ(content_type_for_suffix(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace quenzar::fw
