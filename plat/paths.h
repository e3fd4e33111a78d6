// Paths of the platform layer: the running executable, the home folder and
// the environment values the class library builds its folders from.
#pragma once

#include <string>

namespace plat {

// Full path of the running executable (/proc/self/exe).
int ExePath(std::string* out);

// The environment value, or an empty text when unset.
std::string GetEnv(const char* name);

// $HOME when it is an absolute path, else the password database's home.
int HomeDir(std::string* out);

// The product folder with its trailing "/": $VELMIO_HOME when set, else
// $XDG_DATA_HOME/velmio/ (an absolute one other than "/"), else
// ~/.local/share/velmio/. Not created here. Empty when no home is known.
std::string ProductDir();

}  // namespace plat
