// The panel's window-free logic; its pieces add their own sources to this library.
namespace cvpanel {}
