/*
 * Defines the vault's shared error values, which the file vault returns unwrapped so that callers
 * can test for them with base::Is.
 */
#include "internal/vault/vault.h"

namespace agent::vault {

const base::Error ErrMissingVaultData = base::Error::New("missing key from vault");
const base::Error ErrVaultTypeNotRecognized = base::Error::New("vault type not recognized");
const base::Error ErrEmptyFilePath = base::Error::New("empty file path");
const base::Error ErrVaultFileNotFound = base::Error::New("vault file not found");

}  // namespace agent::vault
