/*
 * Tests PasswordHasher: PBKDF2-HMAC-SHA256 against fixed vectors, the
 * "pbkdf2-sha256$count$salt$key" record that makeHash writes and verify reads, the rejection of
 * malformed records, the isModernHash prefix check, the legacy salted SHA-256 check, and the hex,
 * digest and comparison helpers. The tests show that verify matches the scheme tag exactly but
 * accepts either case and surrounding whitespace in the hex fields. They also show that iteration
 * counts the primitive rejects make it return an empty key.
 */
#include "app/PasswordHasher.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velmora {
namespace {

// A 16-byte salt written as 32 hex digits.
const std::string saltHex = "000102030405060708090a0b0c0d0e0f";
// PBKDF2-HMAC-SHA256("secret", salt 00..0f, 1 iteration).
const std::string oneIterationKeyHex =
    "7729983a232dec1541432c965a1ee5397b685cd80f0a60d8eb277f027b54531e";
// A count of 1 keeps verification with this record fast.
const std::string oneIterationRecord = "pbkdf2-sha256$1$" + saltHex + "$" + oneIterationKeyHex;

// Copies the string's bytes, with no terminator.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// pbkdf2 returns 32 bytes, which are compared as lower-case hex.
TEST(PasswordHasherTest, PBKDF2MatchesPublishedVectors) {
    struct Vector {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* keyHex;  // the first 32 bytes of the published output
    };
    const Vector vectors[] = {
        // RFC 7914 section 11 (dkLen 64 there; PBKDF2's first block is its first 32 bytes).
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
        // The widely published PBKDF2-HMAC-SHA256 vectors.
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(hexString(PasswordHasher::pbkdf2(v.password, bytesOf(v.salt), v.iterations)),
                  v.keyHex)
            << v.password << " / " << v.salt << " / " << v.iterations;
    }
    // Counts the primitive cannot take give nothing at once instead of running for hours.
    EXPECT_TRUE(PasswordHasher::pbkdf2("p", bytesOf("salt"), 0).empty());
    // Both 0 and the largest 32-bit count return an empty result.
    EXPECT_TRUE(PasswordHasher::pbkdf2("p", bytesOf("salt"), 4'294'967'295u).empty());
}

TEST(PasswordHasherTest, MakeHashWritesASelfDescribingRecordWithAFreshSalt) {
    // Two derivations at the default count; the other cases use small counts to stay quick.
    const std::string record = PasswordHasher::makeHash("correct horse");
    // 118 = 13 for the tag + 1 + 6 for "210000" + 1 + 32 salt digits + 1 + 64 key digits.
    EXPECT_EQ(record.size(), 118u);
    EXPECT_TRUE(std::regex_match(
        record, std::regex("pbkdf2-sha256\\$210000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << record;
    EXPECT_TRUE(PasswordHasher::isModernHash(record));
    EXPECT_TRUE(PasswordHasher::verify("correct horse", record));

    // Count 3 keeps the test quick. The two records differ because each call draws a fresh salt.
    const std::string first = PasswordHasher::makeHash("密碼", 3);
    const std::string second = PasswordHasher::makeHash("密碼", 3);
    EXPECT_TRUE(first.starts_with("pbkdf2-sha256$3$")) << first;
    EXPECT_NE(first, second) << "two records of one password differ by their salt";
    EXPECT_TRUE(PasswordHasher::verify("密碼", first));
    EXPECT_TRUE(PasswordHasher::verify("密碼", second));
    // The password itself is never trimmed: a trailing space makes it a different password.
    EXPECT_FALSE(PasswordHasher::verify("密碼 ", first));
    EXPECT_FALSE(PasswordHasher::verify("", first));
}

TEST(PasswordHasherTest, VerifyReadsTheStoredRecord) {
    EXPECT_TRUE(PasswordHasher::verify("secret", oneIterationRecord));
    EXPECT_FALSE(PasswordHasher::verify("Secret", oneIterationRecord));

    std::string upper = oneIterationRecord;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing everything and then restoring the first 13 characters shows that only the tag's
    // case matters.
    upper.replace(0, 13, "pbkdf2-sha256");  // the scheme tag itself is exact
    EXPECT_TRUE(PasswordHasher::verify("secret", upper)) << upper;
    // Whitespace around the count's `$`, the salt and the key is accepted.
    EXPECT_TRUE(PasswordHasher::verify(
        "secret", "pbkdf2-sha256$1$ " + saltHex + "\n$\t" + oneIterationKeyHex + " "));
}

TEST(PasswordHasherTest, EveryMalformedRecordFails) {
    // Pieces with a leading `$`, for assembling the records below.
    const std::string key = "$" + oneIterationKeyHex;
    const std::string salt = "$" + saltHex;
    const std::vector<std::pair<const char*, std::string>> records = {
        {"empty", ""},
        {"scheme only", "pbkdf2-sha256"},
        {"three fields", "pbkdf2-sha256$1" + salt},
        {"five fields", oneIterationRecord + "$"},
        {"five fields, extra value", oneIterationRecord + "$00"},
        {"other scheme", "pbkdf2-sha512$1" + salt + key},
        {"scheme in upper case", "PBKDF2-SHA256$1" + salt + key},
        {"zero iterations", "pbkdf2-sha256$0" + salt + key},
        {"negative iterations", "pbkdf2-sha256$-5" + salt + key},
        {"word for iterations", "pbkdf2-sha256$abc" + salt + key},
        {"iterations past 32 bits", "pbkdf2-sha256$4294967296" + salt + key},
        {"iterations with a space", "pbkdf2-sha256$ 1" + salt + key},
        {"iterations with a fraction", "pbkdf2-sha256$1.0" + salt + key},
        {"empty iterations", "pbkdf2-sha256$" + salt + key},
        {"empty salt", "pbkdf2-sha256$1$" + key},
        {"salt not hex", "pbkdf2-sha256$1$zz0102030405060708090a0b0c0d0e0f" + key},
        {"odd-length key", "pbkdf2-sha256$1" + salt + "$" + oneIterationKeyHex.substr(1)},
        {"empty key", "pbkdf2-sha256$1" + salt + "$"},
        {"short key", "pbkdf2-sha256$1" + salt + "$" + oneIterationKeyHex.substr(2)},
        {"long key", "pbkdf2-sha256$1" + salt + key + "00"},
        {"count too large for the primitive", "pbkdf2-sha256$4294967295" + salt + key},
    };
    // Each case is tried with the right password; the name and the record are streamed so a
    // failing case can be identified.
    for (const auto& [name, record] : records) {
        EXPECT_FALSE(PasswordHasher::verify("secret", record)) << name << ": " << record;
    }
}

// The prefix must include the `$` and sit at the very start; a bare hex digest is not a modern
// record.
TEST(PasswordHasherTest, ModernRecordPrefix) {
    EXPECT_TRUE(PasswordHasher::isModernHash("pbkdf2-sha256$"));
    EXPECT_FALSE(PasswordHasher::isModernHash("pbkdf2-sha256"));
    EXPECT_FALSE(PasswordHasher::isModernHash(" pbkdf2-sha256$1"));
    EXPECT_FALSE(PasswordHasher::isModernHash("9d230c6b1f55c1c7"));
}

// The legacy check compares hex in either case after trimming it. A wrong salt, a truncated digest
// or an empty stored value all fail.
TEST(PasswordHasherTest, LegacySaltedSHA256) {
    const Bytes salt = {0x00, 0x11, 0x22, 0x33};
    // SHA-256 of the salt bytes followed by "hunter2".
    const std::string stored = "9d230c6b1f55c1c780a065c8d248aad0a3048475588001ba02439b9bd1a03c73";
    EXPECT_TRUE(PasswordHasher::verifyLegacySHA256("hunter2", salt, stored));
    EXPECT_TRUE(
        PasswordHasher::verifyLegacySHA256("hunter2", salt,
                                           " 9D7AD01FDD00B400"
                                           "80A065C8D248AAD0A3048475588001BA02439B9BD1A03C73\n"));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("hunter3", salt, stored));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("hunter2", {}, stored));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("hunter2", salt, stored.substr(2)));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("hunter2", salt, ""));
    // An empty password with an empty salt is the SHA-256 of nothing.
    EXPECT_TRUE(PasswordHasher::verifyLegacySHA256(
        "", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// hexString writes two lower-case digits per byte. bytesFromHex accepts mixed case and trims
// surrounding whitespace, including the ideographic and no-break spaces. Odd length, non-hex
// characters, a "0x" prefix, a sign, an inner space or a non-ASCII letter all give an empty
// result.
TEST(PasswordHasherTest, HexHelpersAndDigest) {
    EXPECT_EQ(hexString(Bytes{0x00, 0x0a, 0xff, 0x7f}), "000aff7f");
    EXPECT_EQ(hexString(Bytes{}), "");
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"", {}},
        {"0a0B", {0x0a, 0x0b}},
        {" ff\n", {0xff}},
        {"\u3000"
         "10\u00a0",
         {0x10}},
        {"abc", {}},
        {"zz", {}},
        {"0x10", {}},
        {"+f", {}},
        {"0 1", {}},
        {"é0", {}},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(bytesFromHex(text), bytes) << '"' << text << '"';
    }
    EXPECT_EQ(hexString(SHA256Digest::hash(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty inputs compare equal, and inputs of different lengths are unequal even when one is the
    // other plus a zero byte.
    EXPECT_TRUE(PasswordHasher::constantTimeEquals(Bytes{}, Bytes{}));
    EXPECT_TRUE(PasswordHasher::constantTimeEquals(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(PasswordHasher::constantTimeEquals(Bytes{1, 2}, Bytes{1, 3}));
    EXPECT_FALSE(PasswordHasher::constantTimeEquals(Bytes{1, 2}, Bytes{1, 2, 0}));
}

}  // namespace
}  // namespace velmora
