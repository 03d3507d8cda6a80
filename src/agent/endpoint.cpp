/*
 * Defines API_URL from the build macro CORVANE_API_URL; extern gives the const external linkage.
 */
namespace pelto {

extern const char* const API_URL;
const char* const API_URL = CORVANE_API_URL;

}  // namespace pelto
