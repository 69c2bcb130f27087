#include "varnel/base/repository.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace varnel {
namespace {

using brindlewick::testing::TempHome;
using brindlewick::testing::write_file;
namespace fs = std::filesystem;

TEST(Repository, NormalisesRemotes) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"git@github.com:Acme/API.git", "github.com/Acme/API"},
      {"https://github.com/acme/api.git", "github.com/acme/api"},
      {"https://github.com/acme/api/", "github.com/acme/api"},
      {"https://user:secret@GitHub.com/acme/api", "github.com/acme/api"},
      {"ssh://git@gitlab.example.com:2222/group/sub/name.git", "gitlab.example.com/group/sub/name"},
      {"git://host.xz/~user/path/to/repo.git/", "host.xz/user/path/to/repo"},
      {"  https://bitbucket.org/team/repo  ", "bitbucket.org/team/repo"},
      {"/srv/git/project.git", "project"},
      {"file:///srv/git/project.git", "project"},
      {"../shared.git", "shared"},
      {"", ""},
      {"not a remote", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalize_remote(c.url), c.name);
  }
}

TEST(Repository, FindsTheOriginInAGitConfig) {
  const char* config = R"([core]
	bare = false
[remote "upstream"]
	url = https://github.com/other/api.git
[Remote "origin"]
	url = "git@github.com:acme/api.git" ; a comment
	fetch = +refs/heads/*:refs/remotes/origin/*
)";
  EXPECT_EQ(origin_url_from_config(config), "git@github.com:acme/api.git");
  EXPECT_EQ(origin_url_from_config("[remote \"upstream\"]\nurl = x\n"), "");
}

TEST(Repository, ResolvesWorkingFolders) {
  TempHome home;
  const fs::path repo = home.path() / "src" / "api";
  write_file(repo / ".git" / "config", "[remote \"origin\"]\n\turl = git@github.com:Acme/api.git\n");
  fs::create_directories(repo / "pkg" / "deep");
  // A worktree: .git is a file naming the real git folder.
  const fs::path tree = home.path() / "trees" / "api-fix";
  write_file(repo / ".git" / "worktrees" / "api-fix" / "commondir", "../..\n");
  write_file(tree / ".git", "gitdir: " + (repo / ".git" / "worktrees" / "api-fix").string() + "\n");
  // A repository without an origin.
  const fs::path local = home.path() / "src" / "scratch";
  write_file(local / ".git" / "config", "[core]\n\tbare = false\n");
  fs::create_directories(local / "sub");

  RepositoryResolver r;
  EXPECT_EQ(r.resolve(repo.string()), "github.com/Acme/api");
  EXPECT_EQ(r.resolve((repo / "pkg" / "deep").string()), "github.com/Acme/api");
  EXPECT_EQ(r.resolve(tree.string()), "github.com/Acme/api");
  EXPECT_EQ(r.resolve((local / "sub").string()), "scratch");
  EXPECT_EQ(r.resolve("/no/such/place/web"), "web");
  EXPECT_EQ(r.resolve("git@gitlab.com:g/p.git"), "gitlab.com/g/p");
  EXPECT_EQ(r.resolve(""), "");
}

}  // namespace
}  // namespace varnel
