/*
 * Tests LockFileList, which reads a folder's security descriptor as SDDL text, together with an
 * account SID, and builds an access list. In every passing case, the list is kBase (full access
 * for that account, SYSTEM and Administrators) followed by one full-access grant for each other
 * account that the folder's list allows to add files. The cases cover inheritance-only entries,
 * deny entries before and after an allow, conditional and object entries, owner rights, spellings
 * of a SID, and null or empty lists. Text that does not parse gives an error with a fixed prefix
 * and an empty list.
 */
#include "platform/access_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::access::LockFileList;

namespace {

const std::string kOwn = "S-1-5-21-11-22-33-1001";
const std::string kOther = "S-1-5-21-11-22-33-1002";
const std::string kInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// "D:P" starts a protected DACL, and FA grants full file access to this account, SY and BA.
const std::string kBase = "D:P(A;;FA;;;" + kOwn + ")(A;;FA;;;SY)(A;;FA;;;BA)";

std::string Grant(const std::string& sid) { return "(A;;FA;;;" + sid + ")"; }

}  // namespace

// The expected grants follow the folder's entries in order. A deny only removes a grant when it
// comes first. Accounts already in kBase are never repeated: S-1-5-18 is SY, s-1-5-32-545 is BU,
// and S-1-5-32-544 is BA. A folder with no DACL at all grants WD.
TEST(LockFileList, GrantsWhoeverMayAddFilesToTheFolder) {
  const struct {
    const char* what;
    std::string folder;
    std::string lock;  // after kBase
  } cases[] = {
      {"a folder that only administrators and the installer may change; readers get nothing",
       "O:" + kInstaller + "G:" + kInstaller + "D:PAI(A;;FA;;;" + kInstaller + ")(A;CIIO;GA;;;" + kInstaller +
           ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
           "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
       Grant(kInstaller)},
      {"a folder that its users' group may change", "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;0x1301bf;;;BU)",
       Grant("BU")},
      {"the right to add files alone, by its name", "D:(A;;DC;;;" + kOther + ")(A;;CCLCSWRPWPDTLOCRSDRCWDWO;;;AU)",
       Grant(kOther)},
      {"generic write and generic all", "D:(A;;GW;;;" + kOther + ")(A;;GR;;;IU)(A;;GA;;;AU)(A;;GXGR;;;WD)",
       Grant(kOther) + Grant("AU")},
      {"rights as numbers", "D:(A;;2;;;" + kOther + ")(A;;0x1200a9;;;AU)(A;;0x6;;;IU)", Grant(kOther) + Grant("IU")},
      {"entries that only pass to what the folder holds", "D:(A;OICIIO;FA;;;" + kOther + ")(A;CIIO;GA;;;BU)", ""},
      {"a deny entry before the allow entry", "D:(D;;0x2;;;" + kOther + ")(A;;FA;;;" + kOther + ")", ""},
      {"a deny entry after the allow entry", "D:(A;;FA;;;" + kOther + ")(D;;FA;;;" + kOther + ")", Grant(kOther)},
      {"a deny entry of other rights", "D:(D;;WDWO;;;" + kOther + ")(A;;FA;;;" + kOther + ")", Grant(kOther)},
      {"a deny entry for a group, before an account's allow",
       "D:(D;;FA;;;BU)(A;;FA;;;" + kOther + ")(A;;FA;;;BU)", Grant(kOther)},
      {"a deny entry that only passes to what the folder holds",
       "D:(D;OICIIO;FA;;;" + kOther + ")(A;;FA;;;" + kOther + ")", Grant(kOther)},
      {"deny entries for this account, SYSTEM and Administrators",
       "D:(D;;FA;;;" + kOwn + ")(D;;FA;;;SY)(D;;FA;;;BA)", ""},
      {"conditional and object allow entries", "D:(XA;;FA;;;" + kOther + ";(@User.Title==\"PM\"))(OA;;FA;;;AU)", ""},
      {"a conditional deny entry", "D:(XD;;FA;;;" + kOther + ";(@User.Title==\"PM\"))(A;;FA;;;" + kOther + ")",
       ""},
      {"owner rights stand for the folder's owner, creator owner for nobody",
       "O:" + kOther + "D:(A;;FA;;;OW)(A;;FA;;;CO)(A;;FA;;;CG)", Grant(kOther)},
      {"owner rights without a known owner", "D:(A;;FA;;;OW)", ""},
      {"one entry per account, however it is written",
       "D:(A;;FA;;;S-1-5-18)(A;;FA;;;s-1-5-32-545)(A;;FA;;;BU)(A;;FA;;;" + kOwn + ")(A;;FW;;;S-1-5-32-544)",
       Grant("BU")},
      {"a folder without an access list", "D:NO_ACCESS_CONTROL", Grant("WD")},
      {"a descriptor that holds no access list", "O:BA", Grant("WD")},
      {"an empty access list", "D:P", ""},
  };
  // Each case must give no error text and exactly kBase followed by the case's grants.
  for (const auto& c : cases) {
    auto [list, error] = LockFileList(c.folder, kOwn);
    EXPECT_EQ(error.text(), "") << c.what;
    EXPECT_EQ(list, kBase + c.lock) << c.what;
  }
}

// The refused texts include an unclosed entry, an unknown right, a missing field, an empty SID,
// trailing text, no DACL part and a right that needs more than 32 bits.
TEST(LockFileList, RefusesWhatDoesNotParse) {
  for (const std::string& folder :
       std::vector<std::string>{"D:(A;;FA;;;" + kOther, "D:(A;;ZZ;;;" + kOther + ")", "D:(A;;FA;;)", "D:(A;;FA;;;)",
                                "D:(A;;FA;;;BU)junk", "X", "D:(A;;0x1FFFFFFFF;;;BU)"}) {
    auto [list, error] = LockFileList(folder, kOwn);
    EXPECT_TRUE(error) << folder;
    // rfind with position 0 tests that the text begins with the prefix.
    EXPECT_EQ(error.text().rfind("access list \"", 0), 0u) << error.text();
    EXPECT_EQ(list, "") << folder;
  }
}
