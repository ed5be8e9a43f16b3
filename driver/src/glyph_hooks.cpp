// Text output's side of the document flow while there is no text output: no directory, no fonts.
#include "glyph_hooks.h"

namespace tova::driver {

bool CreateGlyphDirectory(DEVDATA*) { return true; }
void FreeGlyphDirectory(DEVDATA*) {}
void ForgetGlyphSet(DEVDATA*, WORD) {}
void ResetGlyphDirectory(DEVDATA*) {}
void ReplaceGlyphDirectory(DEVDATA*) {}
void EmptyPageFontList(DEVDATA*) {}
void ReleasePageFonts(DEVDATA*) {}

}  // namespace tova::driver
