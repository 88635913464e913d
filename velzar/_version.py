"""The version of velzar, written only here: CMake and the wheel's metadata read it from this line."""
__version__ = "0.1.0"
