#version 120
#extension GL_ARB_texture_rectangle : enable
// Zebra, first pass: the picture's brightness at a quarter of the size, each
// pixel its patch's average, so that the stripes bend smoothly.
uniform sampler2DRect inputImage;

float luma(vec4 c) { return dot(c.rgb, vec3(0.299, 0.587, 0.114)); }

void main() {
    vec2 at = gl_TexCoord[0].st;
    float l = luma(texture2DRect(inputImage, at + vec2(1.0, 1.0))) + luma(texture2DRect(inputImage, at - vec2(1.0, 1.0))) +
              luma(texture2DRect(inputImage, at + vec2(1.0, -1.0))) + luma(texture2DRect(inputImage, at + vec2(-1.0, 1.0)));
    gl_FragColor = vec4(vec3(0.25 * l), 1.0);
}
