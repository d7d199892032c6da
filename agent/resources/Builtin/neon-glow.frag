#version 120
#extension GL_ARB_texture_rectangle : enable
// Neon, second pass: the edges' glow at an eighth of the picture's size, a weighted 3 x 3 of filtered reads of the half-size edges.
uniform sampler2DRect inputImage;
uniform float spread;  // the reads' spacing, in pixels of the half-size edges

#define PIXEL(at) texture2DRect(inputImage, at)

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec2 a = vec2(spread, 0.0), b = vec2(0.0, spread), d = vec2(spread, spread), e = vec2(spread, -spread);
    gl_FragColor = 0.25 * PIXEL(at) + 0.125 * (PIXEL(at + a) + PIXEL(at - a) + PIXEL(at + b) + PIXEL(at - b)) +
                   0.0625 * (PIXEL(at + d) + PIXEL(at - d) + PIXEL(at + e) + PIXEL(at - e));
}
