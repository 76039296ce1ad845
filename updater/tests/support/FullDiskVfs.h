// A full disk for SQLite, on demand: a VFS over the platform's default one
// that, while armed, refuses every write to a main database file with
// SQLITE_FULL ("database or disk is full"), as a file system without space
// would. Journals and everything else are written as usual, so a transaction
// fails at its COMMIT, when SQLite writes the database file.
//
// Registered as the default VFS for the object's lifetime: every connection
// opened meanwhile (the repository's too) goes through it. One object at a
// time; made and destroyed by the test's main thread while no connection of
// it is open.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Korvane::Test {

class FullDiskVfs {
public:
    FullDiskVfs() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.zName = "full-disk-test";
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FullDiskVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    void SetFull(bool full) { full_.store(full); }
    // Writes refused while full.
    int Refused() const { return refused_.load(); }

private:
    // Our file record, followed in the same allocation by the base VFS's.
    struct File {
        sqlite3_file header;  // first: SQLite reads pMethods from here
        FullDiskVfs* owner;
        bool mainDb;
        sqlite3_file* Base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
        auto* ours = reinterpret_cast<File*>(file);
        std::memset(ours, 0, sizeof(File));
        ours->owner = self;
        ours->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        const int rc = self->base_->xOpen(self->base_, name, ours->Base(), flags, outFlags);
        if (rc != SQLITE_OK || ours->Base()->pMethods == nullptr) {
            ours->header.pMethods = nullptr;
            return rc;
        }
        std::call_once(self->methodsOnce_, [&] { self->FillMethods(*ours->Base()->pMethods); });
        ours->header.pMethods = &self->methods_;
        return rc;
    }
    void FillMethods(const sqlite3_io_methods& base) {
        methods_ = base;
        methods_.iVersion = 1;  // no shared-memory or mmap methods to forward
        methods_.xClose = &Close;
        methods_.xRead = &Read;
        methods_.xWrite = &Write;
        methods_.xTruncate = &Truncate;
        methods_.xSync = &Sync;
        methods_.xFileSize = &FileSize;
        methods_.xLock = &Lock;
        methods_.xUnlock = &Unlock;
        methods_.xCheckReservedLock = &CheckReservedLock;
        methods_.xFileControl = &FileControl;
        methods_.xSectorSize = &SectorSize;
        methods_.xDeviceCharacteristics = &DeviceCharacteristics;
    }
    static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
    static sqlite3_file* Base(sqlite3_file* file) { return Of(file)->Base(); }

    static int Close(sqlite3_file* file) { return Base(file)->pMethods->xClose(Base(file)); }
    static int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
        return Base(file)->pMethods->xRead(Base(file), data, amount, offset);
    }
    static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        File* ours = Of(file);
        if (ours->mainDb && ours->owner->full_.load()) {
            ++ours->owner->refused_;
            return SQLITE_FULL;
        }
        return Base(file)->pMethods->xWrite(Base(file), data, amount, offset);
    }
    static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
        return Base(file)->pMethods->xTruncate(Base(file), size);
    }
    static int Sync(sqlite3_file* file, int flags) { return Base(file)->pMethods->xSync(Base(file), flags); }
    static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
        return Base(file)->pMethods->xFileSize(Base(file), size);
    }
    static int Lock(sqlite3_file* file, int level) { return Base(file)->pMethods->xLock(Base(file), level); }
    static int Unlock(sqlite3_file* file, int level) { return Base(file)->pMethods->xUnlock(Base(file), level); }
    static int CheckReservedLock(sqlite3_file* file, int* out) {
        return Base(file)->pMethods->xCheckReservedLock(Base(file), out);
    }
    static int FileControl(sqlite3_file* file, int op, void* arg) {
        return Base(file)->pMethods->xFileControl(Base(file), op, arg);
    }
    static int SectorSize(sqlite3_file* file) { return Base(file)->pMethods->xSectorSize(Base(file)); }
    static int DeviceCharacteristics(sqlite3_file* file) {
        return Base(file)->pMethods->xDeviceCharacteristics(Base(file));
    }

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    std::once_flag methodsOnce_;
    sqlite3_io_methods methods_{};  // the base's methods with ours in front; the same for every file
    std::atomic<bool> full_{false};
    std::atomic<int> refused_{0};
};

}  // namespace Korvane::Test
