/*
 * Takes one vault through the shared interface in a fixed order, where later steps rely on the
 * values that earlier ones left behind.
 */
#include "internal/vault/volatilevault/volatilevault.h"

#include <memory>

#include <gtest/gtest.h>

namespace agent::vault::volatilevault {
namespace {

TEST(VolatileVault, Contract) {
  std::shared_ptr<Vault> v = std::make_shared<VolatileVault>();

  auto missing = v->Get("TENANT_ID");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "TENANT_ID: missing key from vault");
  EXPECT_TRUE(base::Is(missing.error(), ErrMissingVaultData));

  ASSERT_FALSE(v->Set("TENANT_ID", "t"));
  base::Error empty = v->Set("TENANT_ID", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "TENANT_ID: missing key from vault");
  EXPECT_TRUE(base::Is(empty, ErrMissingVaultData));
  EXPECT_EQ(*v->Get("TENANT_ID"), "t");  // untouched

  // Unlike Set, the batch accepts the empty value, which replaces "t"; of the two entries for B
  // the later one stays.
  ASSERT_FALSE(v->SetMultiple({{"TENANT_ID", ""}, {"B", "1"}, {"B", "2"}}));
  auto stored = v->Get("TENANT_ID");
  // Checked apart from the text, since a stored empty value is a success and an absent key is an
  // error.
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "");
  EXPECT_EQ(*v->Get("B"), "2");

  EXPECT_FALSE(v->Remove("B"));
  EXPECT_FALSE(v->Remove("B"));  // absent: no error
  EXPECT_TRUE(base::Is(v->Get("B").error(), ErrMissingVaultData));

  // A fresh vault is empty: nothing is shared between vaults.
  EXPECT_FALSE(std::make_shared<VolatileVault>()->Get("TENANT_ID"));
}

}  // namespace
}  // namespace agent::vault::volatilevault
