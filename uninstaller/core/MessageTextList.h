/*
 * Keeps ids, table offsets, English texts and character widths together, so that the code
 * expanding the list cannot disagree about them. The list is a macro taking two other macros, U
 * and A, and calls one of them per message; each user passes its own pair and picks the parameters
 * it needs. MessageTexts.h passes the same macro twice to define a constant for every id, while
 * MessageTexts.cpp passes one that yields the offset for U and one that yields nothing for A,
 * which leaves the ids of the UTF-16 texts. The verifier is compared with the second word of a
 * table before that table is accepted.
 */
#pragma once

// The one list of message texts: id, byte offset of its entry in the table,
// English text. U(...) entries are UTF-16 texts, A(...) entries 8-bit texts,
// which the table keeps after all UTF-16 texts. The ids header and the table
// generator both expand this list; the built-in table and the English message
// file "hv_mac_uninstaller.msg" follow from it. Entries not listed here get
// an empty text.
//
// A message file made for another build carries another verifier and is not
// used; change it whenever ids move.
#define KORVANE_MESSAGE_VERIFIER 0x4B4D5401u

// An offset must be a multiple of 4 from 8 to 1020, since a lookup answers anything else with an
// empty text; 60, for example, is entry (60 - 8) / 4 = 13, counted from 0. Two ids with the same
// offset would share one text. Moving a message between U and A changes both how its end is
// checked and how callers must read it. Each line but the last needs its closing backslash, and a
// // comment inside the list would swallow the entries after it, because the lines are joined
// before comments are removed.
#define KORVANE_MESSAGE_TEXTS(U, A)                                                                          \
  U(TEXT_BRAND_NAME, 60, "Korvane")                                                                          \
  U(TEXT_COMMON_ERROR_MESSAGE_CODEINFO, 108, "function")                                                     \
  U(TEXT_COMMON_ERROR_MESSAGE_ERROR, 112, "Error")                                                           \
  U(TEXT_COMMON_ERROR_MESSAGE_FILEINFO, 116, "file")                                                         \
  U(TEXT_COMMON_ERROR_MESSAGE_LINEINFO, 120, "line")                                                         \
  U(TEXT_COMMON_ERROR_MESSAGE_SUBERROR, 124, "error")                                                        \
  U(TEXT_COMMON_ERROR_MESSAGE_SUCCESS, 128, "Success")                                                       \
  U(TEXT_COMMON_EVENT_MESSAGE_CHANNEL, 160, "channel")                                                       \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL, 164, "trace level")                                                     \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL_CRITICAL_ERROR, 168, "critical error")                                   \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL_DEBUG, 172, "debug")                                                     \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL_ERROR, 176, "error")                                                     \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL_INFORMATION, 180, "information")                                         \
  U(TEXT_COMMON_EVENT_MESSAGE_LEVEL_WARNING, 184, "warning")                                                 \
  U(TEXT_FDISK_MARKUP_BYTES, 236, "Bytes")                                                                   \
  U(TEXT_FDISK_MARKUP_GBYTES, 240, "GB")                                                                     \
  U(TEXT_FDISK_MARKUP_KBYTES, 244, "KB")                                                                     \
  U(TEXT_FDISK_MARKUP_MBYTES, 248, "MB")                                                                     \
  U(TEXT_FDISK_MARKUP_TBYTES, 252, "TB")                                                                     \
  U(TEXT_FILE_ACCESS_DENIED, 256, "Access to the file is denied.")                                           \
  U(TEXT_FILE_ALREADY_EXIST, 260, "The file or folder already exists.")                                      \
  U(TEXT_FILE_CANCELED, 280, "Canceled.")                                                                    \
  U(TEXT_FILE_CORRUPTED, 292, "The file is corrupted.")                                                      \
  U(TEXT_FILE_CREATE_ERROR, 296, "Error occurred while creating the file.")                                  \
  U(TEXT_FILE_DISK_FULL, 308, "The disk is full.")                                                           \
  U(TEXT_FILE_EOF, 320, "The end of the file has been reached.")                                             \
  U(TEXT_FILE_FULL_PATH_TOO_LONG, 332, "The full path of a socket file is too long.")                        \
  U(TEXT_FILE_LOCK_ERROR, 348, "Failed to lock the file.")                                                   \
  U(TEXT_FILE_NOT_FOUND, 368, "The specified file does not exist.")                                          \
  U(TEXT_FILE_NOT_READY, 376, "The drive is not ready.")                                                     \
  U(TEXT_FILE_OPEN_ERROR, 384, "Error occurred while opening the file.")                                     \
  U(TEXT_FILE_OUT_OF_MEMORY, 388, "Not enough memory to complete the operation.")                            \
  U(TEXT_FILE_READONLY, 396, "The file is read-only.")                                                       \
  U(TEXT_FILE_READ_ERROR, 400, "Error occurred while reading the file.")                                     \
  U(TEXT_FILE_REMOVE_ERROR, 404, "Error occurred while deleting the file.")                                  \
  U(TEXT_FILE_RENAME_ERROR, 408, "Error occurred while renaming the file.")                                  \
  U(TEXT_FILE_RESTORE_ERROR, 412, "Error occurred while recovering.")                                        \
  U(TEXT_FILE_SECURITY_WRITE_ERROR, 416, "Security error occurred while opening the file for writing.")      \
  U(TEXT_FILE_SEEK_ERROR, 420, "Error occurred while searching in the file.")                                \
  U(TEXT_FILE_UNSUPPORTED, 432, "The operation is not supported.")                                           \
  U(TEXT_FILE_WRITE_ERROR, 452, "Error occurred while writing the file.")                                    \
  U(TEXT_PRODUCT_NAME_FOR_USER_AGENT, 568, "Korvane Halvstone")                                              \
  U(TEXT_PRODUCT_SHORT_NAME, 580, "HalvstoneHome")                                                           \
  U(TEXT_PRODUCT_VERSION, 600, "2021")                                                                       \
  U(TEXT_REG_ERROR_LX_ACCESS_TO_DELETED_ITEM, 644, "Cannot get access to deleted registry items.")           \
  U(TEXT_REG_ERROR_LX_BAD_VALUE_TYPE, 652, "Invalid type of value.")                                         \
  U(TEXT_REG_ERROR_LX_DELETED_KEY_ITR_DEREF, 656,                                                            \
    "There is an attempt to dereference an iterator to a deleted registry entry.")                           \
  U(TEXT_REG_ERROR_LX_FAILED_TO_CREATE_DIR, 660, "Failed to create directory.")                              \
  U(TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE, 668, "Failed to read registry value.")                           \
  U(TEXT_REG_ERROR_LX_FAILED_TO_REMOVE_TAG, 672, "Failed to remove the tag.")                                \
  U(TEXT_REG_ERROR_LX_OPERATION_IS_NOT_SUPPORTED, 676, "This operation on Linux registry is not supported.") \
  U(TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND, 680, "The subkey cannot be found.")                                  \
  U(TEXT_REG_ERROR_LX_VALUE_NOT_FOUND, 684, "The value cannot be found.")                                    \
  U(TEXT_REG_ERROR_LX_WRONG_ROOT, 688, "The registry directory initializer is invalid.")                     \
  U(TEXT_REG_ERROR_VALUE_TYPE_MISMATCH, 824, "The specified registry value type is mismatched.")             \
  U(TEXT_URI_CANNOT_CONVERT_STRING, 928, "Cannot convert the string while parsing URI.")                     \
  A(TEXT_SYSTEM_LOCALE, 908, "en_US")
