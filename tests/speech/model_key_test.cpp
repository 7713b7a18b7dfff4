/*
 * Checks where the model's API key comes from and what is accepted as one. A key is looked up in
 * the environment first and then in a store below the configuration directory, and its shape is
 * checked on storing and on requiring it. Each test points that directory into a temporary home
 * and starts with the variable unset.
 */
#include "speech/model_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "speech/analyzer_error.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::model_key {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// home_ must stay the first member, since config_home_ is built from its path.
class ModelKeyTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  ScopedEnv key_{"DEEPSEEK_API_KEY", std::nullopt};
};

TEST_F(ModelKeyTest, EnvironmentWinsOverTheStoreAndBlanksCountAsUnset) {
  EXPECT_EQ(resolve_api_key(), std::nullopt);
  store_api_key("  sk-stored-0123456789abcdef \n");
  EXPECT_EQ(resolve_api_key(), "sk-stored-0123456789abcdef");
  {
    ScopedEnv env("DEEPSEEK_API_KEY", " sk-env-0123456789abcdefgh ");
    EXPECT_EQ(resolve_api_key(), "sk-env-0123456789abcdefgh");
  }
  ScopedEnv blank("DEEPSEEK_API_KEY", "   ");
  EXPECT_EQ(require_api_key(), "sk-stored-0123456789abcdef");
}

TEST_F(ModelKeyTest, TheStoredEntryIsNeverPlainText) {
  store_api_key("sk-stored-0123456789abcdef");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find("sk-stored"), std::string::npos);
    }
  }
}

TEST_F(ModelKeyTest, ShapeIsCheckedBeforeAnythingIsStored) {
  // The first key is one character short of the shortest accepted length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sk-0123456789abcdef", "API Key长度异常"},  // 19 characters
      {"sk-0123456789\nabcdefgh", "API Key中不能包含空格或换行"},
      {"sk-0123456789 abcdefgh", "API Key中不能包含空格或换行"},
  };
  for (const auto& [key, message] : cases) {
    try {
      store_api_key(key);
      ADD_FAILURE() << key;
    } catch (const analyzer::AnalyzerError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // None of the refused keys may have reached the store.
  EXPECT_EQ(resolve_api_key(), std::nullopt);
  // Without its outer spaces this key has 20 characters, so trimming comes before both checks.
  EXPECT_NO_THROW(validate_key_shape(" sk-0123456789abcdefg "));
}

TEST_F(ModelKeyTest, RequiringWithoutAKeyNamesTheConfigureOption) {
  try {
    require_api_key();
    FAIL();
  } catch (const analyzer::AnalyzerError& error) {
    EXPECT_NE(std::string(error.what()).find("--configure-key"), std::string::npos);
  }
  // A key from the environment is checked for shape too.
  ScopedEnv bad("DEEPSEEK_API_KEY", "short");
  EXPECT_THROW(require_api_key(), analyzer::AnalyzerError);
}

}  // namespace
}  // namespace vosketra::model_key
