// What the document flow and the resource store ask of text output, declared here and kept by the
// glyph directory (text/glyph_directory.cpp): the document's glyph directory and the page's list of
// fonts GDI destroyed.
#pragma once

#include "devdata.h"

namespace tova::driver {

// Document start: the glyph directory and the font list (`CS_Consumer`); false fails the start.
bool CreateGlyphDirectory(DEVDATA* pdev);
// Document end and device disable: both freed.
void FreeGlyphDirectory(DEVDATA* pdev);
// A glyph set is destroyed: every font forgets the glyphs that lived in it (`GSDirectory::ClearGlyph`).
void ForgetGlyphSet(DEVDATA* pdev, WORD slot);
// The store was packed: every font forgets its downloaded glyphs (`GSDirectory::Reset`).
void ResetGlyphDirectory(DEVDATA* pdev);
// Sheet end with every resource discarded: the directory is replaced by an empty one.
void ReplaceGlyphDirectory(DEVDATA* pdev);
// Page start: the page's font list is emptied.
void EmptyPageFontList(DEVDATA* pdev);
// Page end: the fonts destroyed during the page are released and the directory packed against the
// page number (`CS_Consumer::DeleteAll`, `GSDirectory::PackDirectory`).
void ReleasePageFonts(DEVDATA* pdev);

}  // namespace tova::driver
