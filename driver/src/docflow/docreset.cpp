// The document's side of a device-mode reset and of disabling a device block.
#include "docflow.h"
#include "glyph_hooks.h"
#include "jobstream_writer.h"
#include "page_output.h"
#include "session.h"
#include "sheet.h"

namespace tova::driver {

BOOL FinishPartialSheetForReset(DEVDATA* from) {
  bool ok = EndOpenSheet(from, true);
  FreeSheet(from);
  return ok ? TRUE : FALSE;
}

void MoveSessionForReset(DEVDATA* from, DEVDATA* to) {
  Session* s = from->session;
  // A sheet still open in the old block (a reset inside a page) is ended there rather than lost;
  // the old block's bytes go out before the new block writes anything.
  EndOpenSheet(from, true);
  FreeSheet(from);
  OutputOf(from).Flush(from);
  // A job whose writes failed stays failed.
  to->flags |= from->flags & DF_WRITE_FAILED;
  if (s) s->MoveTo(to);
  to->session = s;
  from->session = nullptr;
  OutputOf(from).MoveDocument(from, to);
}

void UpdateSessionCopiesForReset(DEVDATA* to) {
  if (to->session) to->session->ChangeCopyCount();
}

void WriteBeginJobForReset(DEVDATA* to) { KVD_BeginJob(to); }

void FlushWriteBufferForReset(DEVDATA* from) { OutputOf(from).Flush(from); }

void ReleaseDocumentObjects(DEVDATA* pdev) {
  FreeSheet(pdev);
  FreeSession(pdev);
  FreeGlyphDirectory(pdev);
}

}  // namespace tova::driver
