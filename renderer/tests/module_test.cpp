// TOVM2RDN as its callers meet it: installed in the printer-driver folder's "2" subfolder, loaded by
// that name through the layer's LoadLibrary and bound by export name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "renderer/hre.h"
#include "renderer/rpl_builder.h"
#include "test_band.h"
#include "win/machine.h"
#include "win/module.h"

namespace {

using namespace tova::rpl;

// The cast is unchecked, so F must match the export's real signature and calling convention. A
// missing export comes back as null, which the test checks before its first call.
template <class F>
F Bind(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

TEST(RendererModule, LoadedFromThePrinterDriverFolderRendersAList) {
  const auto root = std::filesystem::temp_directory_path() / ("tova-" + std::to_string(::getpid()) + "-renderer");
  // The process id in the name can be reused, and a failed ASSERT returns before the final
  // removal, so leftovers are cleared first.
  std::filesystem::remove_all(root);
  tova::machine::SetRoot(root);
  const std::u16string path = tova::machine::PrinterDriverRoot() + u"\\2\\" + kRendererFileName;
  ASSERT_TRUE(tova::InstallModuleFile(path, tova::BinFolder() / "TOVM2RDN.so"));

  HMODULE m = LoadLibraryW(path.c_str());
  ASSERT_NE(m, nullptr) << tova::LastLoaderMessage();
  const auto open = Bind<PFN_hHREOpen>(m, "hHREOpen");
  const auto close = Bind<PFN_uiHREClose>(m, "uiHREClose");
  const auto del = Bind<PFN_uiHREDelete>(m, "uiHREDelete");
  const auto execute = Bind<PFN_uiHREExecute>(m, "uiHREExecute");
  const auto executeRpl = Bind<PFN_uiHREExecuteRPL>(m, "uiHREExecuteRPL");
  const auto write = Bind<PFN_uiHREWrite>(m, "uiHREWrite");
  ASSERT_TRUE(open && close && del && execute && executeRpl && write);

  HANDLE h = open(5);
  ASSERT_NE(h, nullptr);
  std::array<std::uint8_t, kBrushPatternBytes> stripes;
  stripes.fill(0xCC);
  const Object brush = BrushObject(7, stripes);
  ListBuilder list(208, 311);
  list.RopSelectW(0xF0, 7).RowAbs(209).ColAbs(2).RectB(2, 8).SelectW(kBlackBrush).LineTo(209, 15);
  const Object o = list.Finish();
  auto gb = brush.Gather(), gl = o.Gather();
  ASSERT_EQ(write(h, gb.data(), UINT(gb.size())), HRE_OK);
  ASSERT_EQ(write(h, gl.data(), UINT(gl.size())), HRE_OK);
  tova::hre::test::TestBand band(16, 3);
  const BITMAP bm = band.bitmap();
  RECT r{};
  ASSERT_EQ(execute(h, &bm, &r), HRE_EXECUTED);
  // Row 0 of the band is row 208. The rectangle covers rows 209 and 210, columns 2 to 9, where
  // 0xCC (11001100) sets columns 4, 5, 8 and 9. The black line then overwrites row 209 from column
  // 2 through 15, end point included.
  EXPECT_EQ(band.Picture(),
            "................\n"
            "..##############\n"
            "....##..##......\n");
  EXPECT_EQ(r.top, 208);
  // The bottom is exclusive: 208 plus the band's 3 rows.
  EXPECT_EQ(r.bottom, 211);
  EXPECT_EQ(del(h, 7), HRE_OK);
  EXPECT_EQ(close(h), HRE_OK);
  EXPECT_EQ(close(h), HRE_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The bound pointers dangle once the module unloads, so this follows the last call through them.
  EXPECT_TRUE(FreeLibrary(m));
  std::filesystem::remove_all(root);
}

}  // namespace
