#version 120
#extension GL_ARB_texture_rectangle : enable
// City lights, first pass: at a quarter of the size, only the picture's
// brightest parts (the lights that will glow), each pixel its patch's average.
uniform sampler2DRect inputImage;
uniform float threshold;  // the darkest brightness that glows

vec3 light(vec4 c) {
    float l = dot(c.rgb, vec3(0.299, 0.587, 0.114));
    return c.rgb * smoothstep(threshold, mix(threshold, 1.0, 0.5), l);
}

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec3 sum = light(texture2DRect(inputImage, at + vec2(1.0, 1.0))) + light(texture2DRect(inputImage, at - vec2(1.0, 1.0))) +
               light(texture2DRect(inputImage, at + vec2(1.0, -1.0))) + light(texture2DRect(inputImage, at + vec2(-1.0, 1.0)));
    gl_FragColor = vec4(0.25 * sum, 1.0);
}
