/*
 * Starts the application, passing the window factory along when the build has one.
 */
#include "app/run.hpp"

#ifdef QUELLMAR_HAVE_DESKTOP
#include "platform/desktop.hpp"
#endif

int main(int argc, char** argv) {
#ifdef QUELLMAR_HAVE_DESKTOP
  return quellmar::app::run(argc, argv, quellmar::platform::create_desktop_shell);
#else
  return quellmar::app::run(argc, argv);
#endif
}
