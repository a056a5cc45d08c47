/*
 * Checks docs::help: the fixed topics, the errors for unknown topics or RPC classes, the generated
 * RPC index and the per-class and data-type sections cut from the reference. Topic names and the
 * "rpc:" prefix must match exactly, while surrounding white space is trimmed and "types" after the
 * prefix matches in any case.
 */
#include "docs.hpp"

#include <gtest/gtest.h>

namespace {

// The expected text names eight topics ending with rpc and the rpc:<Class> form, so it must change
// with docs::topics().
std::string topic_error(const std::string& t) {
  return "Unknown help topic '" + t +
         "'. Topics: workflow-project, strategy, workflow-library, sexpr, library-conventions, layers, conventions, "
         "rpc, rpc:<Class>";
}

}  // namespace

// The loop skips the last entry, rpc, whose help is the generated index checked in GeneratedIndex.
TEST(DocsHelp, TopicsInOrder) {
  const auto& list = docs::topics();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].name, "workflow-project");
  EXPECT_EQ(list[7].name, "rpc");
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    auto text = docs::help(list[i].name);
    ASSERT_TRUE(text) << list[i].name;
    EXPECT_EQ(*text, list[i].text);
    EXPECT_GT(text->size(), 500u) << list[i].name;
  }
}

// Lookups are case-sensitive for topics and the "rpc:" prefix; an empty class or a prefix of a
// class name ("Ne" for Net) fails with the class error.
TEST(DocsHelp, TopicErrors) {
  struct Case {
    const char* topic;
    std::string error;
  } cases[] = {
      {"", topic_error("")},
      {"RPC", topic_error("RPC")},
      {"Rpc", topic_error("Rpc")},
      {"RPC:types", topic_error("RPC:types")},
      {"rpc:", "Unknown RPC class '', see help('rpc')."},
      {"rpc:Ne", "Unknown RPC class 'Ne', see help('rpc')."},
      {"rpc:net", "Unknown RPC class 'net', see help('rpc')."},
      {"rpc:typesX", "Unknown RPC class 'typesX', see help('rpc')."},
  };
  for (const auto& c : cases) {
    auto r = docs::help(c.topic);
    ASSERT_FALSE(r) << c.topic;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Trimming covers Unicode spaces as well as ASCII ones. The index leaves out initialize,
// authenticate and ping, and ends in exactly one newline.
TEST(DocsHelp, GeneratedIndex) {
  auto index = docs::help("  rpc \n");
  ASSERT_TRUE(index);
  // No-break and em spaces are white space too.
  EXPECT_EQ(docs::help("\u00a0rpc\u2003").value(), *index);
  EXPECT_TRUE(index->starts_with("# RPC API index (for rpc_call)\n\n"));
  EXPECT_NE(index->find("\nWorkspaceDb: wait query_sql get\n"), std::string::npos);
  EXPECT_NE(index->find("\nBoardEditor: create get set remove edit get_pads get_airwires rebuild_planes show order\n"),
            std::string::npos);
  EXPECT_EQ(index->find("initialize"), std::string::npos);
  EXPECT_EQ(index->find("authenticate"), std::string::npos);
  EXPECT_EQ(index->find(" ping"), std::string::npos);
  EXPECT_TRUE(index->ends_with("\n"));
  EXPECT_FALSE(index->ends_with("\n\n"));
  // Classes in reference order, each on its own line.
  const char* order[] = {"WorkspaceDb:", "RemoteLibrary:", "PartInformation:", "Library:", "LibraryElementEditor:",
                         "SymbolEditor:", "PackageEditor:", "ComponentEditor:", "DeviceEditor:", "ProjectEditor:",
                         "Net:", "ComponentInstance:", "SchematicEditor:", "SymbolInstance:", "BoardEditor:",
                         "DeviceInstance:", "UndoStack:", "RuleCheck:", "GraphicsExport:", "OutputJobs:"};
  // Each search starts after the previous match, so the classes must appear in this order; the
  // leading newline anchors each at a line start.
  std::size_t at = 0;
  for (const char* c : order) {
    auto found = index->find(std::string("\n") + c, at);
    ASSERT_NE(found, std::string::npos) << c;
    at = found + 1;
  }
}

// The Net section holds only its own class. Removing its "## Class OutputJobs " header, the last
// section must be a suffix of the reference, so it runs to the reference's end.
TEST(DocsHelp, ClassAndTypeSections) {
  auto net = docs::help("rpc:Net");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->starts_with("## Class Net "));
  EXPECT_EQ(net->find("\n## Class "), std::string::npos);
  for (const char* t : {"rpc:types", "rpc:Types", "rpc:TYPES"}) {
    auto types = docs::help(t);
    ASSERT_TRUE(types) << t;
    EXPECT_TRUE(types->starts_with("# Data Types"));
    EXPECT_EQ(types->find("\n# "), std::string::npos);
  }
  auto last = docs::help("rpc:OutputJobs");
  ASSERT_TRUE(last);
  std::string_view ref = docs::reference();
  EXPECT_TRUE(ref.ends_with(std::string_view(*last).substr(std::string_view("## Class OutputJobs ").size())));
}
