// A secret is wiped when it goes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <new>
#include <string.h>

namespace {

TEST(Secret, WipedWhenItGoes) {
    // The secret lives in storage of the test's own, which outlives it and
    // may be read once the secret is gone.
    alignas(plat_secret<33>) unsigned char storage[sizeof(plat_secret<33>)];
    plat_secret<33>* s = new (storage) plat_secret<33>;
    EXPECT_EQ(sizeof storage, (size_t)33);
    EXPECT_EQ(s->text[0], '\0');
    memcpy(s->text, "tiger, tiger, burning bright", 29);
    s->~plat_secret<33>();
    for (unsigned char c : storage)
        EXPECT_EQ(c, 0);
}

} // namespace
