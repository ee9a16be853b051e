/*
 * Builds access lists as raw bytes of a self-relative security descriptor and takes such bytes
 * apart again. container_descriptor and record_descriptor state who may do what;
 * protected_descriptor turns their entries into bytes with the little-endian put helpers.
 * dacl_entries goes the other way, giving the entries in sorted order so that two lists can be
 * compared whatever order they were stored in.
 */
#include "kiv/directory_access.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>

namespace kiv {

namespace {

constexpr BYTE kAllowedType = 0x00;        // ACCESS_ALLOWED_ACE_TYPE
constexpr BYTE kAllowedObjectType = 0x05;  // ACCESS_ALLOWED_OBJECT_ACE_TYPE
constexpr DWORD kObjectTypePresent = 0x1;  // ACE_OBJECT_TYPE_PRESENT
// The revision that allows object entries; an entry carrying a GUID is not valid in a list of the
// older revision.
constexpr BYTE kAclRevisionDs = 4;

void put16(std::string& out, WORD value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
WORD get16(const std::string& in, std::size_t at) {
    return static_cast<WORD>(static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8));
}
DWORD get32(const std::string& in, std::size_t at) {
    return static_cast<DWORD>(get16(in, at)) | (static_cast<DWORD>(get16(in, at + 2)) << 16);
}

// Empty when the text is not a SID, which protected_descriptor takes as failure of the whole list.
std::string sid_bytes(const std::wstring& text) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    std::string bytes(static_cast<const char*>(sid), ::GetLengthSid(sid));
    ::LocalFree(sid);
    return bytes;
}

}  // namespace

// One SID that does not parse empties the result, so a list missing an entry is never returned.
// Entries keep the order given.
std::string protected_descriptor(const std::vector<AllowEntry>& entries) {
    std::string aces;
    for (const AllowEntry& entry : entries) {
        const std::string sid = sid_bytes(entry.sid);
        if (sid.empty()) return {};
        std::string body;
        put32(body, entry.mask);
        if (entry.object) {
            put32(body, kObjectTypePresent);
            body.append(reinterpret_cast<const char*>(&*entry.object), sizeof(GUID));
        }
        body += sid;
        aces.push_back(static_cast<char>(entry.object ? kAllowedObjectType : kAllowedType));
        aces.push_back(0);  // no inheritance flags: each object gets its own list
        // The size counts the entry's own 4-byte header. With a 28-byte SID a plain entry is 4 + 4
        // + 28 = 36 bytes; the object flag and GUID make it 56.
        put16(aces, static_cast<WORD>(4 + body.size()));
        aces += body;
    }
    std::string descriptor;
    descriptor.push_back(SECURITY_DESCRIPTOR_REVISION);
    descriptor.push_back(0);
    // Protected keeps the parent's inheritable entries out; otherwise they would be merged into
    // this list.
    put16(descriptor, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
    put32(descriptor, 0);   // owner: left as it is
    put32(descriptor, 0);   // group
    put32(descriptor, 0);   // SACL
    put32(descriptor, 20);  // the DACL follows the header
    descriptor.push_back(static_cast<char>(kAclRevisionDs));
    descriptor.push_back(0);
    put16(descriptor, static_cast<WORD>(8 + aces.size()));
    put16(descriptor, static_cast<WORD>(entries.size()));
    put16(descriptor, 0);
    descriptor += aces;
    return descriptor;
}

// Nullopt means the bytes could not be read as a descriptor; a descriptor without a DACL gives an
// empty list.
std::optional<std::vector<std::string>> dacl_entries(const std::string& descriptor, bool& is_protected) {
    if (descriptor.size() < 20 || descriptor[0] != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
    const WORD control = get16(descriptor, 2);
    if (!(control & SE_SELF_RELATIVE)) return std::nullopt;
    is_protected = (control & SE_DACL_PROTECTED) != 0;
    const DWORD offset = get32(descriptor, 16);
    std::vector<std::string> entries;
    if (!(control & SE_DACL_PRESENT) || offset == 0) return entries;
    if (offset + 8 > descriptor.size()) return std::nullopt;
    const WORD count = get16(descriptor, offset + 4);
    std::size_t at = offset + 8;
    for (WORD i = 0; i < count; ++i) {
        if (at + 4 > descriptor.size()) return std::nullopt;
        const WORD size = get16(descriptor, at + 2);
        // A size below the header's 4 bytes is refused: zero would read the same entry again.
        if (size < 4 || at + size > descriptor.size()) return std::nullopt;
        entries.push_back(descriptor.substr(at, size));
        at += size;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

namespace {

constexpr DWORD kRead = kRightReadProperty | kRightList | kRightListObject | READ_CONTROL;
constexpr wchar_t kSystem[] = L"S-1-5-18";

}  // namespace

// Nothing here is inherited by the records. Enrolment's right to create and delete children is
// limited to objects of the record class.
std::string container_descriptor(const DirectoryPrincipals& p) {
    const std::wstring admins = p.domain_sid + L"-512";
    return protected_descriptor({
        {kRightFullControl, admins, std::nullopt},
        {kRightFullControl, kSystem, std::nullopt},
        {kRead, p.servers_sid, std::nullopt},
        {kRead, p.enrolment_sid, std::nullopt},
        {kRightCreateChild | kRightDeleteChild, p.enrolment_sid, p.record_class},
    });
}

// Enrolment may rewrite or delete the record, but not change its access list.
std::string record_descriptor(const DirectoryPrincipals& p) {
    const std::wstring admins = p.domain_sid + L"-512";
    return protected_descriptor({
        {kRightFullControl, admins, std::nullopt},
        {kRightFullControl, kSystem, std::nullopt},
        {kRead, p.servers_sid, std::nullopt},
        // A host writes the last step and nothing else: it cannot re-point a factor.
        {kRightWriteProperty, p.servers_sid, p.step_attribute},
        {kRead | kRightWriteProperty | DELETE, p.enrolment_sid, std::nullopt},
    });
}

// Copied rather than cast, since a string's bytes need not be aligned for a GUID.
std::optional<GUID> guid_from_bytes(const std::string& bytes) {
    if (bytes.size() != sizeof(GUID)) return std::nullopt;
    GUID guid;
    std::memcpy(&guid, bytes.data(), sizeof guid);
    return guid;
}

}  // namespace kiv
