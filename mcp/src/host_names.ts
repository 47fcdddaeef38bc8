// The names Drapix gives its objects, as the server needs them: written once
// here (ui_qt and the probes read theirs from common/drapix_host.h).

/** The main window's class. */
export const MAIN_WINDOW_CLASS = "DrapixMainWindow";

/** The garment canvases' object names. */
export const CANVAS_2D = "widget2d";
export const CANVAS_3D = "widget3d";
