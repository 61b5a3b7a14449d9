// The module's dynamic symbol table, read from the built library: every name
// that the host and other modules may use is exported, and nothing else.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"

#ifndef TEV_MODULE_PATH
#error "TEV_MODULE_PATH must name the built module"
#endif

namespace {

struct DynSym {
  std::string raw;        // as in the table
  std::string demangled;  // raw when it is no C++ name
};

std::string Demangle(const std::string& raw) {
  int status = 0;
  // With a null buffer the function allocates the result with malloc, so it is copied and then
  // freed here. A plain C name such as GetAPITable does not demangle and is returned as it is.
  char* out = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return raw;
  std::string s(out);
  std::free(out);
  return s;
}

// The defined, visible symbols of the ELF64 file's .dynsym section.
std::vector<DynSym> ReadDynamicSymbols(const std::string& path) {
  const std::string file = vorn_test::ReadFile(path);
  std::vector<DynSym> out;
  // The header is copied only from a file long enough to hold it. ADD_FAILURE is used since the
  // fatal googletest macros need a function returning void; the caller gets an empty vector.
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is no ELF64 file";
    return out;
  }
  // Copies header i out of the table, as the bytes in the string need not be aligned for the
  // struct. Valid for i below e_shnum once the check below has passed.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  // Both factors are 16 bits wide and would be multiplied as int, where 65535 * 65535 overflows;
  // the cast makes it a size_t product.
  if (eh.e_shoff + size_t(eh.e_shnum) * eh.e_shentsize > file.size()) {
    ADD_FAILURE() << "section headers out of the file";
    return out;
  }
  bool found = false;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    found = true;
    // In a SHT_DYNSYM header sh_link is the index of the string table that holds the symbols'
    // names.
    Elf64_Shdr strtab = section(sh.sh_link);
    if (sh.sh_offset + sh.sh_size > file.size() ||
        strtab.sh_offset + strtab.sh_size > file.size()) {
      ADD_FAILURE() << "symbol table out of the file";
      return out;
    }
    // Starts at the second entry because entry 0 is the reserved null symbol. An entry takes 24
    // bytes, so a table of 72 yields the offsets 24 and 48.
    for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= sh.sh_size;
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF) continue;
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
      // Weak symbols stay in, since inline functions, template instances and type information may
      // be exported that way and are reachable just the same.
      if (bind == STB_LOCAL || vis == STV_HIDDEN || vis == STV_INTERNAL) continue;
      if (sym.st_name >= strtab.sh_size) continue;
      std::string raw(file.data() + strtab.sh_offset + sym.st_name);
      out.push_back({raw, Demangle(raw)});
    }
  }
  EXPECT_TRUE(found) << "no .dynsym in " << path;
  return out;
}

// Has to match the demangler's output to the character, with the space in "> >", since names are
// compared as whole strings.
const std::string S =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
const std::string kJsonVector = "std::vector<Json::Value, std::allocator<Json::Value> >";

// Every name the module exports, demangled.
std::set<std::string> ExpectedExports() {
  // Overloads are separate entries. GetSortBy has the tag [abi:cxx11] because it returns a
  // std::string and no parameter shows that in its name.
  return {
      "GetAPITable",
      "gTable",
      "ListPairV1(VORN::APIRequest*, VORN::APIResponse*)",
      "GetPairV1(VORN::APIRequest*, VORN::APIResponse*)",
      "DeletePairV1(VORN::APIRequest*, VORN::APIResponse*)",
      "IsFileExist(char const*)",
      "SplitString(" + S + " const&, char)",
      "VORN_TEV::IsFail(VORN::APIResponse&, int)",
      "VORN_TEV::GenErr(int, int)",
      "VORN_TEV::GetParam(" + S + "&, Json::Value const&)",
      "VORN_TEV::GetParam(std::__cxx11::list<" + S + ", std::allocator<" + S +
          " > >&, Json::Value const&)",
      "VORN_TEV::GetParam(std::vector<" + S + ", std::allocator<" + S +
          " > >&, Json::Value const&)",
      "VORN_TEV::GetParam(double&, Json::Value const&)",
      "VORN_TEV::GetParam(bool&, Json::Value const&)",
      "VORN_TEV::GetParam(int&, Json::Value const&)",
      "VORN_TEV::AttrWriter::AttrWriter()",
      "VORN_TEV::AttrWriter::AttrWriter(Json::Value const&)",
      "VORN_TEV::AttrWriter::~AttrWriter()",
      "VORN_TEV::AttrWriter::init(Json::Value const&)",
      "VORN_TEV::AttrWriter::HasAddition(" + S + " const&) const",
      "VORN_TEV::AttrWriter::Write(Json::Value&, " + S + " const&, Json::Value const&) const",
      "VORN_TEV::AttrWriter::Write(Json::Value&, " + S + " const&, Json::Value&&) const",
      "VORN_TEV::AttrWriter::WriteAddition(Json::Value&, " + S +
          " const&, Json::Value const&) const",
      "VORN_TEV::AttrWriter::WriteAddition(Json::Value&, " + S + " const&, Json::Value&&) const",
      "VORN_TEV::JsonCompare::JsonCompare()",
      "VORN_TEV::JsonCompare::~JsonCompare()",
      "VORN_TEV::JsonCompare::SetSortBy(" + S + " const&)",
      "VORN_TEV::JsonCompare::GetSortBy[abi:cxx11]() const",
      "VORN_TEV::JsonCompare::SetSortDecreasing(bool)",
      "VORN_TEV::JsonCompare::GetSortDecreasing() const",
      "VORN_TEV::JsonCompare::Compare(Json::Value const&, Json::Value const&) const",
      "VORN_TEV::JsonCompare::CompareByKey(Json::Value const&, Json::Value const&, " + S +
          " const&) const",
      // A polymorphic class: its vtable and type information, so that other
      // modules can derive from it.
      "vtable for VORN_TEV::JsonCompare",
      "typeinfo for VORN_TEV::JsonCompare",
      "typeinfo name for VORN_TEV::JsonCompare",
      "VORN_TEV::JsonSorter::JsonSorter(VORN_TEV::JsonCompare const&)",
      "VORN_TEV::JsonSorter::operator()(Json::Value const&, Json::Value const&) const",
      "VORN_TEV::JsonSorter::FilterJson(Json::Value&, " + kJsonVector + " const&, int, int) const",
      "VORN_TEV::JsonSorter::SortAndFilterJsonByKey(Json::Value&, " + S + " const&, " +
          kJsonVector + " const&, int, int) const",
      "VORN_TEV::JsonSorter::SortAndFilterJsonByKey(Json::Value&, " + S + " const&, " +
          kJsonVector + "&&, int, int) const",
  };
}

class ExportTest : public vorn_test::IsolatedTest {};

TEST_F(ExportTest, ExactlyTheInterfaceIsExported) {
  const std::vector<DynSym> syms = ReadDynamicSymbols(TEV_MODULE_PATH);
  ASSERT_FALSE(syms.empty());
  std::set<std::string> exported;
  // A set, because a constructor usually has two symbols, for complete and base objects, that
  // demangle to the same text.
  for (const DynSym& s : syms) exported.insert(s.demangled);
  const std::set<std::string> expected = ExpectedExports();

  for (const std::string& name : expected) {
    EXPECT_EQ(1u, exported.count(name)) << "not exported: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_EQ(1u, expected.count(name)) << "exported but not part of the interface: " << name;
  }
}

// Raw names matter here: with C++ linkage the function would be _Z11GetAPITablev in the table, and
// a lookup of "GetAPITable" would fail.
TEST_F(ExportTest, EntryPointAndTableHavePlainNames) {
  bool entry = false;
  bool table = false;
  for (const DynSym& s : ReadDynamicSymbols(TEV_MODULE_PATH)) {
    entry = entry || s.raw == "GetAPITable";
    table = table || s.raw == "gTable";
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(table);

  // The host's way in: the plain names through the dynamic linker.
  void* module = dlopen(TEV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  // Stops here on failure, because with glibc a null handle makes dlsym search the default scope,
  // which could find the names elsewhere.
  ASSERT_NE(nullptr, module) << dlerror();
  auto get_table = reinterpret_cast<VORN_GetAPITableFn>(dlsym(module, "GetAPITable"));
  ASSERT_NE(nullptr, get_table);
  EXPECT_EQ(dlsym(module, "gTable"), static_cast<const void*>(get_table()));
  // dlopen returns the copy already loaded if the program is linked to the same file; a second
  // copy would have its own table at another address.
  EXPECT_EQ(GetAPITable(), get_table());
  dlclose(module);
}

// The registry code private to the method files never shows, under any
// decoration.
TEST_F(ExportTest, MethodPrivateFunctionsStayInside) {
  // Parts of names searched for in the demangled text, so any namespace, class or parameter list
  // around them is caught. LoadPairedClients and LoadAllPairedClients are both listed since
  // neither contains the other.
  const char* const kPrivate[] = {
      "LoadPairedClients", "LoadAllPairedClients", "GetMultiSrcSupport", "ResetSharePairedInfo",
      "ConvertToMultiSrc", "AddClientIdSection",   "SetPairedClientInfo"};
  for (const DynSym& s : ReadDynamicSymbols(TEV_MODULE_PATH)) {
    for (const char* name : kPrivate) {
      EXPECT_EQ(std::string::npos, s.demangled.find(name)) << s.demangled;
    }
  }
}

}  // namespace
