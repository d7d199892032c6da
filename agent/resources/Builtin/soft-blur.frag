#version 120
#extension GL_ARB_texture_rectangle : enable
// Soft blur in one direction: seven filtered reads spaced (stepX, stepY) apart with falling weights; run across, then down.
uniform sampler2DRect inputImage;
uniform float stepX;  // the spacing of the reads, in the input's pixels
uniform float stepY;

#define PIXEL(at) texture2DRect(inputImage, at)

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec2 d = vec2(stepX, stepY);
    gl_FragColor = 0.20 * PIXEL(at) + 0.18 * (PIXEL(at + d) + PIXEL(at - d)) +
                   0.13 * (PIXEL(at + 2.0 * d) + PIXEL(at - 2.0 * d)) + 0.09 * (PIXEL(at + 3.0 * d) + PIXEL(at - 3.0 * d));
}
