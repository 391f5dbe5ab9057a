// The journal behind the fsmonitor hook's answers: what a token is answered with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "watch/reads/change_journal.hpp"

namespace tarnel::watch {
namespace {

using namespace std::chrono_literals;

// The journal is given the time as an argument, so the tests move a clock value forward instead of
// sleeping.
const JournalClock::time_point T0{};

// One step of a case: record a path, invalidate, remember the token of now under a name,
// wait, or ask since a remembered token (or a literal one) and expect an answer.
struct Record {
  std::string path;
};
struct Invalidate {};
struct Take {
  std::string name;
};
// Moves only the test's own clock; the journal learns of it at the next Ask.
struct Wait {
  std::chrono::seconds by;
};
struct Ask {
  std::string since;  // a name given to Take, or else the token text itself
  std::optional<std::vector<std::string>> expected;  // nothing: everything
};
using Step = std::variant<Record, Invalidate, Take, Wait, Ask>;

struct Case {
  const char* name;
  // Handed to the journal as its limit; most cases set it far above the number of paths they
  // record.
  std::size_t limit;
  std::vector<Step> steps;
};

using Paths = std::vector<std::string>;

// The order of steps matters, since a token covers only what is recorded after it. With a limit of
// 2, recording p3 pushes out p1: token a, taken before p1, can no longer be answered in full,
// while b, taken after p1, still gets p2 and p3.
std::vector<Case> base_cases() {
  // The minute runs from the journal's start at T0. After 59s token a still gets an empty list;
  // one second later even the fresh token b gets everything, and that answer starts a new minute,
  // so c gets an empty list again. A path such as /abs acts like an Invalidate: tokens taken
  // before it get everything, later ones do not.
  return {
      {"a fresh journal's own token answers nothing changed", 100, {Take{"a"}, Ask{"a", Paths{}}}},
      {"paths since a token, sorted, each once",
       100,
       {Take{"a"}, Record{"z.txt"}, Record{"b/c"}, Record{"z.txt"}, Ask{"a", Paths{"b/c", "z.txt"}}}},
      {"only what came after the token", 100, {Record{"old"}, Take{"a"}, Record{"new"}, Ask{"a", Paths{"new"}}}},
      {"an older token still answers everything since it",
       100,
       {Take{"a"}, Record{"one"}, Take{"b"}, Record{"two"}, Ask{"b", Paths{"two"}}, Ask{"a", Paths{"one", "two"}}}},
      {"a path recorded again after a token is named for it",
       100,
       {Record{"x"}, Take{"a"}, Record{"x"}, Ask{"a", Paths{"x"}}}},
      {"a created directory, entry by entry",
       100,
       {Take{"a"}, Record{"newdir"}, Record{"newdir/sub"}, Record{"newdir/sub/x.txt"},
        Ask{"a", Paths{"newdir", "newdir/sub", "newdir/sub/x.txt"}}}},
      {"git's own initial timestamp is not ours", 100, {Ask{"1798745778776808580", std::nullopt}}},
      {"another journal's token", 100, {Ask{"tarnel-00000000000000000000000000000000-0", std::nullopt}}},
      {"empty token", 100, {Ask{"", std::nullopt}}},
      {"an invalidation answers everything for earlier tokens",
       100,
       {Take{"a"}, Record{"x"}, Invalidate{}, Ask{"a", std::nullopt}}},
      {"and nothing of before it for later ones",
       100,
       {Record{"x"}, Invalidate{}, Take{"b"}, Record{"y"}, Ask{"b", Paths{"y"}}}},
      {"a path that cannot be told to git invalidates",
       100,
       {Take{"a"}, Record{"ok"}, Record{"/abs"}, Take{"b"}, Ask{"a", std::nullopt}, Ask{"b", Paths{}}}},
      {"dot components", 100, {Take{"a"}, Record{"a/../b"}, Ask{"a", std::nullopt}}},
      {"an empty component", 100, {Take{"a"}, Record{"a//b"}, Ask{"a", std::nullopt}}},
      {"a trailing slash", 100, {Take{"a"}, Record{"dir/"}, Ask{"a", std::nullopt}}},
      {"names close to git's own that git still takes",
       100,
       {Take{"a"}, Record{".gitx"}, Record{"git~2"}, Record{".gi t"}, Record{"a.git"}, Record{"x/.gitignore"},
        Record{".git-hooks/x"}, Ask{"a", Paths{".gi t", ".git-hooks/x", ".gitx", "a.git", "git~2", "x/.gitignore"}}}},
      {"past the limit the oldest tokens answer everything",
       2,
       {Take{"a"}, Record{"p1"}, Take{"b"}, Record{"p2"}, Take{"c"}, Record{"p3"}, Ask{"a", std::nullopt},
        Ask{"b", Paths{"p2", "p3"}}, Ask{"c", Paths{"p3"}}}},
      {"a path recorded again does not count twice against the limit",
       2,
       {Take{"a"}, Record{"p1"}, Record{"p2"}, Record{"p1"}, Record{"p2"}, Ask{"a", Paths{"p1", "p2"}}}},
      {"everything at least once a minute while answers are asked for",
       100,
       {Take{"a"}, Wait{59s}, Ask{"a", Paths{}}, Take{"b"}, Wait{1s}, Ask{"b", std::nullopt}, Take{"c"},
        Ask{"c", Paths{}}}},
      {"an answer of everything restarts the minute",
       100,
       {Wait{30s}, Ask{"unknown", std::nullopt}, Take{"a"}, Wait{59s}, Ask{"a", Paths{}}}},
  };
}

// Names git's own path check refuses (it then trusts the cached listing of their
// directory): the journal cannot tell them to git, so they answer everything.
std::vector<Case> refused_name_cases() {
  std::vector<Case> more;
  // Spellings that some file systems resolve to .git: other letter case, trailing dots or spaces,
  // a colon suffix, the short name git~1, or an ignorable character in the name. Some rows place
  // them below a directory or behind a backslash.
  for (const char* refused :
       {".git", ".GIT", ".Git", "git~1", "GIT~1", ".git.", ".git ", ".git. .", "git~1 ", ".git:stream", "a\\.git",
        "x\\GIT~1.", "sub/.GIT", ".GIT/inner", "d/e/git~1", ".g\xe2\x80\x8cit", "\xef\xbb\xbf.git"}) {
    // The valid path recorded first shows that one refused name is enough to lose the whole list.
    more.push_back({refused, 100, {Take{"a"}, Record{"ok"}, Record{refused}, Ask{"a", std::nullopt}}});
  }
  return more;
}

std::vector<Case> cases() {
  std::vector<Case> all = base_cases();
  // The temporary vector lives until the loop ends, so its elements can be moved from.
  for (Case& c : refused_name_cases()) all.push_back(std::move(c));
  return all;
}

TEST(ChangeJournal, AnswersTheCasesOfTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new journal for each case, so no token or path carries over.
    ChangeJournal journal(T0, c.limit);
    JournalClock::time_point now = T0;
    std::vector<std::pair<std::string, std::string>> taken;
    for (const Step& step : c.steps) {
      if (const auto* record = std::get_if<Record>(&step)) {
        journal.record(record->path);
      } else if (std::holds_alternative<Invalidate>(step)) {
        journal.invalidate();
      } else if (const auto* take = std::get_if<Take>(&step)) {
        taken.emplace_back(take->name, journal.token());
      } else if (const auto* wait = std::get_if<Wait>(&step)) {
        now += wait->by;
      } else if (const auto* ask = std::get_if<Ask>(&step)) {
        std::string token = ask->since;
        // Without a match the text itself is asked, which is how the literal tokens get through. A
        // mistyped name would therefore be asked as an unknown token and answered with everything.
        for (const auto& [name, text] : taken) {
          if (name == ask->since) token = text;
        }
        const ChangeJournal::Answer answer = journal.answer_since(token, now);
        // Nothing is recorded in between, so the answer must carry the current token, whether it
        // lists paths or says everything.
        EXPECT_EQ(answer.token, journal.token());
        // An empty list means nothing changed, which is not the same as having no list.
        if (ask->expected) {
          EXPECT_FALSE(answer.everything) << "asked since " << ask->since;
          EXPECT_EQ(answer.paths, *ask->expected) << "asked since " << ask->since;
        } else {
          EXPECT_TRUE(answer.everything) << "asked since " << ask->since;
          EXPECT_TRUE(answer.paths.empty());
        }
      }
    }
  }
}

TEST(ChangeJournal, TokensOfTwoJournalsNeverAnswerEachOther) {
  ChangeJournal first(T0);
  ChangeJournal second(T0);
  EXPECT_NE(first.id(), second.id());
  EXPECT_EQ(first.id().size(), 32U);
  first.record("x");
  // Both journals start at the same time, so only the id can tell their tokens apart. The next
  // line asks the first journal with its own token to show that the time is not the cause.
  EXPECT_TRUE(second.answer_since(first.token(), T0).everything);
  EXPECT_FALSE(first.answer_since(first.token(), T0).everything);
}

TEST(ChangeJournal, TokensAreSafeToNameAFileAndToPassThroughAShell) {
  ChangeJournal journal(T0);
  // Characters special to a shell in a recorded path must not reach the token.
  journal.record("a b/$(c)'\"");
  EXPECT_TRUE(is_token_text(journal.token())) << journal.token();
  for (const char* bad : {"", "a/b", "a b", "..", "A", "a;b", "a\nb", "$x"}) {
    EXPECT_FALSE(is_token_text(bad)) << bad;
  }
}

TEST(ChangeJournal, MalformedPositionsOfItsOwnIdAnswerEverything) {
  // A fixed id lets the tokens be written out; two recorded paths put the position at 2.
  ChangeJournal journal(T0, 100, "ab");
  journal.record("x");
  journal.record("y");
  EXPECT_EQ(journal.token(), "tarnel-ab-2");
  // Each differs from a good token in one way, such as a sign, a leading zero, a position past the
  // current 2, another id or a number too large for 64 bits.
  for (const char* bad : {"tarnel-ab-", "tarnel-ab-+1", "tarnel-ab-01", "tarnel-ab-1x", "tarnel-ab-3", "tarnel-ab1",
                          "tarnel-abc-1", "tarnel-ab-99999999999999999999999"}) {
    EXPECT_TRUE(journal.answer_since(bad, T0).everything) << bad;
  }
  // The position is the number of records already covered: 1 leaves out x, and 0 leaves out
  // nothing.
  EXPECT_EQ(journal.answer_since("tarnel-ab-1", T0).paths, Paths{"y"});
  EXPECT_EQ(journal.answer_since("tarnel-ab-0", T0).paths, (Paths{"x", "y"}));
}

TEST(ChangeJournal, RelativePathsUnderTheTopLevel) {
  struct Row {
    const char* top;
    const char* absolute;
    std::optional<std::string> expected;
  };
  // /wx/a starts with the text /w but does not lie below it, so comparing prefixes is not enough.
  // The top level itself has no relative path, and a relative top level gives none either.
  const Row rows[] = {
      {"/w", "/w/a", "a"},
      {"/w/", "/w/a/b", "a/b"},
      {"/w", "/w", std::nullopt},
      {"/w", "/wx/a", std::nullopt},
      {"/w", "/other/a", std::nullopt},
      {"/w", "/w/a/", std::nullopt},
      {"/w", "/w/a/../b", std::nullopt},
      {"/", "/a", "a"},
      {"relative", "relative/a", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChangeJournal::relative_path(row.top, row.absolute), row.expected) << row.top << " " << row.absolute;
  }
}

}  // namespace
}  // namespace tarnel::watch
