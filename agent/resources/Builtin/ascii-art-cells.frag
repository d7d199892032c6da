#version 120
#extension GL_ARB_texture_rectangle : enable
// ASCII art, first pass: the picture at a quarter of its size, each pixel the
// average of its four by four patch, for the characters' brightness.
uniform sampler2DRect inputImage;

void main() {
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = 0.25 * (texture2DRect(inputImage, at + vec2(1.0, 1.0)) + texture2DRect(inputImage, at - vec2(1.0, 1.0)) +
                           texture2DRect(inputImage, at + vec2(1.0, -1.0)) + texture2DRect(inputImage, at + vec2(-1.0, 1.0)));
}
