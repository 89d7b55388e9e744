pragma Singleton
import QtQuick
import Ombrel.State

// The two shared operations of the interface.
QtObject {
    // The icon for a file name, by its extension (the part after the last ".", lower case).
    readonly property var iconByExtension: ({
        "png": "image_outlined", "jpg": "image_outlined", "jpeg": "image_outlined",
        "gif": "image_outlined", "webp": "image_outlined", "heic": "image_outlined",
        "svg": "image_outlined",
        "mp4": "movie_outlined", "mov": "movie_outlined", "mkv": "movie_outlined",
        "avi": "movie_outlined", "webm": "movie_outlined",
        "mp3": "music_note_outlined", "wav": "music_note_outlined", "flac": "music_note_outlined",
        "aac": "music_note_outlined", "m4a": "music_note_outlined",
        "zip": "folder_zip_outlined", "7z": "folder_zip_outlined", "rar": "folder_zip_outlined",
        "tar": "folder_zip_outlined", "gz": "folder_zip_outlined", "dmg": "folder_zip_outlined",
        "iso": "folder_zip_outlined",
        "pdf": "picture_as_pdf_outlined",
        "doc": "description_outlined", "docx": "description_outlined",
        "pages": "description_outlined", "txt": "description_outlined",
        "md": "description_outlined",
        "xls": "table_chart_outlined", "xlsx": "table_chart_outlined",
        "csv": "table_chart_outlined", "numbers": "table_chart_outlined",
        "ppt": "slideshow_outlined", "pptx": "slideshow_outlined", "key": "slideshow_outlined"
    })

    // A status pill's label and colour role by status name (one table for every pill).
    readonly property var statusLooks: ({
        "preparing": ["Preparing", "primary"],
        "uploading": ["Uploading", "primary"],
        "paused": ["Paused", "onSurfaceVariant"],
        "ready": ["Live", "tertiary"],
        "failed": ["Failed", "error"],
        "revoked": ["Revoked", "onSurfaceVariant"],
        "expired": ["Expired", "onSurfaceVariant"]
    })

    function fileIcon(name) {
        const dot = name.lastIndexOf(".")
        const extension = dot < 0 ? "" : name.substring(dot + 1).toLowerCase()
        return Object.prototype.hasOwnProperty.call(iconByExtension, extension)
            ? iconByExtension[extension] : "insert_drive_file_outlined"
    }

    // Puts `text` on the clipboard; then, if the screen of `context` is still shown, shows the
    // one "Link copied" confirmation of its shell (replacing one already on screen).
    function copyToClipboard(context, text) {
        Platform.copyText(text)
        for (let item = context; item; item = item.parent) {
            if (item.copyConfirmation !== undefined) {
                if (context.visible && item.visible) item.copyConfirmation.show()
                return
            }
        }
    }
}
