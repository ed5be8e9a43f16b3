// The forms database: the built-in forms (in code, in the standard order, so that form i has
// paper id i + 1) and the user forms, kept as values of HKLM "...\Print\Forms" in the order they
// were added. A user form's value is 32 bytes, little-endian: i32 width, height, imageable left,
// top, right, bottom (thousandths of a millimetre), u32 flags, u32 0.
#include <array>

#include "spooler/spooler_p.h"
#include "tova/bytes.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

// Presents one list of paper forms made of a fixed table and the user's own forms from the
// registry. AllForms joins the two, FindForm searches the result, and the exported calls read
// through them after checking the printer handle. Changes go from the caller's structure through
// TakeForm, which checks it, to WriteForm, which encodes it as a registry value. Built-in forms
// exist in the table alone and cannot be changed or deleted.
constexpr std::size_t kMaxFormNameChars = 63;
// Six box numbers of 4 bytes, the flags at offset 24 and 4 bytes of zero make 32.
constexpr std::size_t kFormValueBytes = 32;

// Holds no imageable area, because AllForms gives built-in forms the whole sheet.
struct BuiltinForm {
  const char16_t* name;
  LONG width;  // thousandths of a millimetre
  LONG height;
};

// Adding 0.5 before the cut to an integer rounds positive sizes to the nearest unit: Inch(8.5) is
// 215900.
constexpr LONG Inch(double inches) { return LONG(inches * 25400 + 0.5); }
constexpr LONG Mm(LONG mm) { return mm * 1000; }

// Paper ids 1 to 47 in order.
constexpr BuiltinForm kBuiltin[] = {
    {u"Letter", Inch(8.5), Inch(11)},                // 1
    {u"Letter Small", Inch(8.5), Inch(11)},          // 2
    {u"Tabloid", Inch(11), Inch(17)},                // 3
    {u"Ledger", Inch(17), Inch(11)},                 // 4
    {u"Legal", Inch(8.5), Inch(14)},                 // 5
    {u"Statement", Inch(5.5), Inch(8.5)},            // 6
    {u"Executive", Inch(7.25), Inch(10.5)},          // 7
    {u"A3", Mm(297), Mm(420)},                       // 8
    {u"A4", Mm(210), Mm(297)},                       // 9
    {u"A4 Small", Mm(210), Mm(297)},                 // 10
    {u"A5", Mm(148), Mm(210)},                       // 11
    {u"B4 (JIS)", Mm(257), Mm(364)},                 // 12
    {u"B5 (JIS)", Mm(182), Mm(257)},                 // 13
    {u"Folio", Inch(8.5), Inch(13)},                 // 14
    {u"Quarto", Mm(215), Mm(275)},                   // 15
    {u"10x14", Inch(10), Inch(14)},                  // 16
    {u"11x17", Inch(11), Inch(17)},                  // 17
    {u"Note", Inch(8.5), Inch(11)},                  // 18
    {u"Envelope #9", Inch(3.875), Inch(8.875)},      // 19
    {u"Envelope #10", Inch(4.125), Inch(9.5)},       // 20
    {u"Envelope #11", Inch(4.5), Inch(10.375)},      // 21
    {u"Envelope #12", Inch(4.75), Inch(11)},         // 22
    {u"Envelope #14", Inch(5), Inch(11.5)},          // 23
    {u"C size sheet", Inch(17), Inch(22)},           // 24
    {u"D size sheet", Inch(22), Inch(34)},           // 25
    {u"E size sheet", Inch(34), Inch(44)},           // 26
    {u"Envelope DL", Mm(110), Mm(220)},              // 27
    {u"Envelope C5", Mm(162), Mm(229)},              // 28
    {u"Envelope C3", Mm(324), Mm(458)},              // 29
    {u"Envelope C4", Mm(229), Mm(324)},              // 30
    {u"Envelope C6", Mm(114), Mm(162)},              // 31
    {u"Envelope C65", Mm(114), Mm(229)},             // 32
    {u"Envelope B4", Mm(250), Mm(353)},              // 33
    {u"Envelope B5", Mm(176), Mm(250)},              // 34
    {u"Envelope B6", Mm(176), Mm(125)},              // 35
    {u"Envelope", Mm(110), Mm(230)},                 // 36
    {u"Envelope Monarch", Inch(3.875), Inch(7.5)},   // 37
    {u"6 3/4 Envelope", Inch(3.625), Inch(6.5)},     // 38
    {u"US Std Fanfold", Inch(14.875), Inch(11)},     // 39
    {u"German Std Fanfold", Inch(8.5), Inch(12)},    // 40
    {u"German Legal Fanfold", Inch(8.5), Inch(13)},  // 41
    {u"B4 (ISO)", Mm(250), Mm(353)},                 // 42
    {u"Japanese Postcard", Mm(100), Mm(148)},        // 43
    {u"9x11", Inch(9), Inch(11)},                    // 44
    {u"10x11", Inch(10), Inch(11)},                  // 45
    {u"15x11", Inch(15), Inch(11)},                  // 46
    {u"Envelope Invite", Mm(220), Mm(220)},          // 47
};

// The box order is also the order of the stored bytes and the order Fill and TakeForm rely on, so
// all of them must change together.
struct Form {
  std::u16string name;
  DWORD flags = FORM_USER;
  std::array<LONG, 6> box{};  // width, height, left, top, right, bottom
};

std::vector<BYTE> Encode(const Form& f) {
  std::vector<BYTE> out(kFormValueBytes, 0);
  // Box entry i lands at offset i * 4, so the sixth ends at 24, where the flags begin. The last 4
  // bytes keep their initial zero.
  for (std::size_t i = 0; i < 6; ++i) StoreLe32(&out[i * 4], std::uint32_t(f.box[i]));
  StoreLe32(&out[24], f.flags);
  return out;
}

std::optional<Form> Decode(const std::u16string& name, const std::vector<BYTE>& bytes) {
  if (bytes.size() != kFormValueBytes) return std::nullopt;  // not ours: skipped
  Form f;
  f.name = name;
  for (std::size_t i = 0; i < 6; ++i) f.box[i] = LONG(LoadLe32(&bytes[i * 4]));
  // Anything but FORM_PRINTER is read as a user form, so a stored value can never pass for a
  // built-in one and become impossible to change or delete.
  f.flags = LoadLe32(&bytes[24]) == FORM_PRINTER ? FORM_PRINTER : FORM_USER;
  return f;
}

std::vector<Form> UserForms() {
  std::vector<Form> out;
  registry::Key key;
  // No key, or one that cannot be opened, means no user forms; the built-in list still works.
  if (key.Open(HKEY_LOCAL_MACHINE, kFormsKey, KEY_READ) != ERROR_SUCCESS) return out;
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
  // Enumeration ends at the first index that does not succeed. A value Decode refuses is left out,
  // and the index still moves on.
  for (DWORD i = 0; registry::EnumValueAt(key.get(), i, &name, &type, &data) == ERROR_SUCCESS; ++i)
    if (auto f = Decode(name, data)) out.push_back(std::move(*f));
  return out;
}

// Built-in forms must come first, since a form's place in this list follows the paper ids: the
// table fills indexes 0 to 46 and the first user form gets 47.
std::vector<Form> AllForms() {
  std::vector<Form> out;
  for (auto& b : kBuiltin) out.push_back({b.name, FORM_BUILTIN, {b.width, b.height, 0, 0, b.width, b.height}});
  for (auto& f : UserForms()) out.push_back(std::move(f));
  return out;
}

// Builds the full list on each call and returns a copy, so the result stays valid after later
// changes. Built-in forms are met first and win over a stored value with the same name. Letter
// case is ignored.
std::optional<Form> FindForm(std::u16string_view name) {
  for (auto& f : AllForms())
    if (EqualNoCase(f.name, name)) return f;
  return std::nullopt;
}

void Fill(Packer& p, std::size_t index, const Form& f) {
  FORM_INFO_1W info{};
  info.Flags = f.flags;
  info.pName = p.String(f.name);
  info.Size.cx = f.box[0];
  info.Size.cy = f.box[1];
  info.ImageableArea.left = f.box[2];
  info.ImageableArea.top = f.box[3];
  info.ImageableArea.right = f.box[4];
  info.ImageableArea.bottom = f.box[5];
  p.Put(index, info);
}

// Checks a caller's form record and turns it into a user form.
DWORD TakeForm(const BYTE* bytes, Form* out) {
  if (!bytes) return ERROR_INVALID_PARAMETER;
  FORM_INFO_1W info;
  // Copied because the caller's bytes need not be aligned for the structure.
  std::memcpy(&info, bytes, sizeof info);
  // Callers cannot create a form marked FORM_BUILTIN.
  if (info.Flags != FORM_USER && info.Flags != FORM_PRINTER) return ERROR_INVALID_PARAMETER;
  // The view may reach 64 characters, one over the limit, so that a name that is too long is
  // refused instead of being cut to 63 and accepted.
  auto name = BoundedView(info.pName, kMaxFormNameChars + 1);
  if (name.empty() || name.size() > kMaxFormNameChars) return ERROR_INVALID_FORM_NAME;
  const auto& a = info.ImageableArea;
  // The sheet must have a positive size and the imageable area must lie within it. Equal edges
  // pass, so an area may be empty: on a 100000 wide sheet, left 0 and right 100000 is accepted,
  // right 100001 is not.
  if (info.Size.cx <= 0 || info.Size.cy <= 0 || a.left < 0 || a.top < 0 || a.left > a.right || a.top > a.bottom ||
      a.right > info.Size.cx || a.bottom > info.Size.cy)
    return ERROR_INVALID_FORM_SIZE;
  // Output is written after all checks have passed, so on an error *out is as the caller left it.
  out->name = name;
  out->flags = info.Flags;
  out->box = {info.Size.cx, info.Size.cy, a.left, a.top, a.right, a.bottom};
  return ERROR_SUCCESS;
}

// Serves both adding and changing: the key is created if missing, and a value with the same name
// is replaced.
DWORD WriteForm(const Form& f) {
  registry::Key key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, kFormsKey, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = key.SetBinary(f.name, Encode(f));
  return DWORD(rc);
}

}  // namespace
}  // namespace tova::spooler

using namespace tova::spooler;
using tova::Fail;

BOOL EnumFormsW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) {
  if (!returned) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *returned = 0;
  Session session;
  DWORD error;
  if (!LookUpHandle(session, printer, true, &error)) return Fail(error, FALSE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto forms = AllForms();
  BOOL ok = Deliver(buffer, size, needed, forms.size() * sizeof(FORM_INFO_1W), [&](Packer& p) {
    for (std::size_t i = 0; i < forms.size(); ++i) Fill(p, i, forms[i]);
  });
  // Set on success alone; a buffer that is too small leaves the count at 0.
  if (ok) *returned = DWORD(forms.size());
  return ok;
}

BOOL GetFormW(HANDLE printer, LPCWSTR formName, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  Session session;
  DWORD error;
  if (!LookUpHandle(session, printer, true, &error)) return Fail(error, FALSE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto form = FindForm(BoundedView(formName, 256));
  if (!form) return Fail(ERROR_INVALID_FORM_NAME, FALSE);
  return Deliver(buffer, size, needed, sizeof(FORM_INFO_1W), [&](Packer& p) { Fill(p, 0, *form); });
}

BOOL AddFormW(HANDLE printer, DWORD level, LPBYTE form) {
  Session session;
  DWORD error;
  if (!LookUpHandle(session, printer, true, &error)) return Fail(error, FALSE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
  Form f;
  error = TakeForm(form, &f);
  // Each step runs only if the one before succeeded. The search covers built-in names and ignores
  // case, so adding "a4" fails with ERROR_FILE_EXISTS.
  if (error == ERROR_SUCCESS && FindForm(f.name)) error = ERROR_FILE_EXISTS;
  if (error == ERROR_SUCCESS) error = WriteForm(f);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL SetFormW(HANDLE printer, LPCWSTR formName, DWORD level, LPBYTE form) {
  Session session;
  DWORD error;
  if (!LookUpHandle(session, printer, true, &error)) return Fail(error, FALSE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto existing = FindForm(BoundedView(formName, 256));
  if (!existing) return Fail(ERROR_INVALID_FORM_NAME, FALSE);
  // Built-in forms have no registry value. Writing one would add a second entry that FindForm
  // never reaches, because the table comes first.
  if (existing->flags == FORM_BUILTIN) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  Form f;
  // The name inside the record must pass the checks too, although the next line replaces it.
  // Giving another name here does not rename the form.
  error = TakeForm(form, &f);
  f.name = existing->name;  // the name stays; the value keeps its place
  if (error == ERROR_SUCCESS) error = WriteForm(f);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL DeleteFormW(HANDLE printer, LPCWSTR formName) {
  Session session;
  DWORD error;
  if (!LookUpHandle(session, printer, true, &error)) return Fail(error, FALSE);
  auto existing = FindForm(BoundedView(formName, 256));
  if (!existing) return Fail(ERROR_INVALID_FORM_NAME, FALSE);
  if (existing->flags == FORM_BUILTIN) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  tova::registry::Key key;
  // Opened rather than created, as FindForm has just read the form from this key.
  LONG rc = key.Open(HKEY_LOCAL_MACHINE, kFormsKey, KEY_ALL_ACCESS);
  // Uses the stored spelling, not the caller's. User forms listed after this one move down one
  // index in AllForms, so an index kept from before may now mean another form.
  if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key.get(), existing->name.c_str());
  return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}
