// The build's variant. One set of sources builds the Windows NT 4.0 kernel-mode driver (TOVM2N) and
// the Windows 2000/XP user-mode driver (TOVM2K); this is the one place that reads which. The rest of
// the driver asks these constants, and the page output (page_output.h) is chosen from them when a
// device is enabled.
#pragma once

namespace tova::driver {

#if defined(TOVA_OS_W2K)
inline constexpr bool kUserModeDriver = true;
#else
inline constexpr bool kUserModeDriver = false;
#endif

// Glyphs are downloaded into glyph sets only where the renderer side keeps them across the
// intermediate stream; the user-mode driver draws every glyph as a bitmap and never makes a glyph set.
inline constexpr bool kDownloadsGlyphs = !kUserModeDriver;

}  // namespace tova::driver
