#pragma once

// Lays out game folders with Windows calls, for the scenario program.
// Every path is absolute; the calls take it in its \\?\ form, so that paths
// longer than MAX_PATH work too. A step that cannot be done throws
// LayoutFailed; one that needs a right this user lacks throws LayoutSkipped.

#include <string>

#include "owners.h"

struct LayoutFailed {
    std::wstring why;
};

struct LayoutSkipped {
    std::wstring why;
};

// Creates the folder and any missing folders above it.
void make_folders(const std::wstring& path);

// Copies the file without the mark of the web, which CopyFileW would copy:
// a copy made here is no download.
void copy_file(const std::wstring& from, const std::wstring& to);

// Whether the file carries the mark of the web, as a file unpacked from a
// downloaded archive does.
bool carries_mark_of_the_web(const std::wstring& path);

// Marks the file as downloaded from the internet (zone 3), as a browser does.
// Returns a note where the mark had to be made otherwise than Windows keeps it.
std::wstring mark_as_downloaded(const std::wstring& path);

void write_text(const std::wstring& path, const std::string& bytes);

enum class LinkKind { file, folder, junction };

// Makes a symbolic link to a file or folder, or a junction to a folder, at
// link. target is taken as it stands, so it may be relative. Returns a note
// where the link had to be made otherwise than Windows makes it.
std::wstring make_link(const std::wstring& link, const std::wstring& target, LinkKind kind);

// Removes a file, or a link without touching what it leads to. While another
// process holds it open, it is tried again for a few seconds; a failure names
// the entry, the error and the programs that Windows says hold it.
void remove_entry(const std::wstring& path);

// Removes a folder and everything in it, each entry as remove_entry does
// (under Wine, rm does it); links are removed, never followed. Removing what
// is not there succeeds.
void remove_tree(const std::wstring& path);

// A drive letter that stands for a folder, as subst makes one, until unmapped.
struct MappedDrive {
    std::wstring root;   // "T:\"
    std::wstring note;   // where it had to be made otherwise than Windows makes it
    std::wstring target; // the mapping as QueryDosDeviceW shows it, or where Wine's link leads: its removal matches it
    bool unix_link;
};
MappedDrive map_drive(const std::wstring& folder);
void unmap_drive(const MappedDrive& drive);

// Removes every drive mapping that leads to folder or into it, as one that an
// earlier run ended midway left behind.
void remove_mappings_into(const std::wstring& folder);

// Denies everyone the reading of the file's attributes, which either of two
// rights grants: reading them on the file, and listing its folder. So the
// file's ACL and its folder's each get an entry that denies one of them,
// before the entries they hold, which are kept to be given back.
struct DeniedAttributes {
    std::wstring file;
    std::wstring folder;
    std::wstring file_acl;   // as it was, in SDDL's string form; empty when it was not changed
    std::wstring folder_acl; // the same
    std::wstring note;       // where Wine refused to set an ACL
};
DeniedAttributes deny_reading_attributes(const std::wstring& file);

// Gives the file and its folder their ACLs back.
void allow_reading_attributes(const DeniedAttributes& denied);

// Opens the file for reading with no sharing at all, and holds it so.
OwnedFile hold_without_sharing(const std::wstring& path);
